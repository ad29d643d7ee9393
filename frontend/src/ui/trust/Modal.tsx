import { useEffect, useId, useRef, type ReactNode } from 'react';
import { Icon } from '../common/Icon';
import './trust.css';

/**
 * A dialog over the main screen: Escape or a click outside closes it, and
 * focus moves into it when it opens.
 */
export function Modal({
  title,
  closeLabel = 'Close',
  onClose,
  children,
  className = '',
}: {
  title: string;
  closeLabel?: string;
  onClose(): void;
  children: ReactNode;
  className?: string;
}) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        close.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    const first = box.current?.querySelector<HTMLElement>('input, [data-autofocus]');
    (first ?? box.current)?.focus();
  }, []);

  return (
    <div
      className="dialog-backdrop"
      data-testid="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={box} className={`dialog ${className}`} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <header className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
