import { Component, type ErrorInfo, type ReactNode } from 'react';
import { recordCrash } from '../services/crashReports';
import { log } from '../services/logger';

interface State {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** Catches errors while drawing the main screen, records them and offers to draw again. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: asError(error) };
  }

  componentDidCatch(thrown: unknown, info: ErrorInfo): void {
    const error = asError(thrown);
    log.app.error('uncaught error:', error);
    recordCrash(error.message, error.stack || info.componentStack || '', 'error-boundary');
  }

  private retry = () => this.setState({ error: null });

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <section className="screen error-boundary" role="alert">
        <h2>Something went wrong</h2>
        <p className="error">{error.message}</p>
        <button type="button" onClick={this.retry}>
          Try again
        </button>
      </section>
    );
  }
}
