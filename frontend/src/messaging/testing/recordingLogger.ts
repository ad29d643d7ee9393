import type { CategoryLogger } from '../../services/logger';

export interface LoggedLine {
  level: 'debug' | 'info' | 'warn' | 'error';
  text: string;
}

/** A logger category that keeps its lines (values joined by spaces) for assertions. */
export function recordingLogger(): CategoryLogger & { lines: LoggedLine[]; texts(level?: LoggedLine['level']): string[] } {
  const lines: LoggedLine[] = [];
  const at =
    (level: LoggedLine['level']) =>
    (...values: unknown[]) => {
      lines.push({ level, text: values.map(String).join(' ') });
    };
  return {
    lines,
    texts: (level) => lines.filter((l) => level === undefined || l.level === level).map((l) => l.text),
    debug: at('debug'),
    info: at('info'),
    warn: at('warn'),
    error: at('error'),
  };
}
