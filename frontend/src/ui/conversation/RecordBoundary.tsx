import { Component, type ErrorInfo, type ReactNode } from 'react';
import { log } from '../../services/logger';

export interface RecordBoundaryProps {
  /** What stands in for the children once drawing them threw; `retry` draws them again. */
  fallback: (retry: () => void) => ReactNode;
  /** Drawing is tried again whenever this changes (the record was replaced, another one is shown). */
  resetKey?: unknown;
  /** Names what failed in the log line. */
  what: string;
  children: ReactNode;
}

interface State {
  failed: boolean;
}

/**
 * Keeps a fault in drawing one record (a conversation, a message row) to
 * that record: it is logged and replaced by `fallback`, and everything
 * around it goes on. The data came from peers; a record that cannot be
 * drawn is a bad record, not a broken screen.
 */
export class RecordBoundary extends Component<RecordBoundaryProps, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(thrown: unknown, info: ErrorInfo): void {
    const message = thrown instanceof Error ? thrown.message : String(thrown);
    log.app.error(`could not show ${this.props.what}:`, message, info.componentStack ?? '');
  }

  componentDidUpdate(previous: RecordBoundaryProps): void {
    if (this.state.failed && !Object.is(previous.resetKey, this.props.resetKey)) this.setState({ failed: false });
  }

  private retry = () => this.setState({ failed: false });

  render(): ReactNode {
    return this.state.failed ? this.props.fallback(this.retry) : this.props.children;
  }
}
