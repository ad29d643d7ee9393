import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { runStartGate } from '../messaging/startGate';
import { errorText } from '../services/commands';
import { log } from '../services/logger';
import { ErrorBoundary } from './ErrorBoundary';
import { MainScreen } from './main/MainScreen';

type GateState = { step: 'asking' } | { step: 'main' } | { step: 'failed'; message: string };

/** The main route: asks where the identity stands and shows nothing until it knows. */
export function StartRoute() {
  const navigate = useNavigate();
  const [gate, setGate] = useState<GateState>({ step: 'asking' });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let current = true;
    runStartGate().then(
      (decision) => {
        if (!current) return;
        if (decision.route === 'setup') void navigate('/setup', { replace: true });
        else if (decision.route === 'unlock') {
          void navigate(decision.migration ? '/unlock?mode=migrate' : '/unlock', { replace: true });
        } else setGate({ step: 'main' });
      },
      (reason) => {
        if (!current) return;
        log.app.error('start gate failed:', errorText(reason));
        setGate({ step: 'failed', message: errorText(reason) });
      },
    );
    return () => {
      current = false;
    };
  }, [navigate, attempt]);

  const retry = useCallback(() => {
    setGate({ step: 'asking' });
    setAttempt((n) => n + 1);
  }, []);

  if (gate.step === 'asking') return null;
  if (gate.step === 'failed') {
    return (
      <section className="screen" role="alert">
        <p className="error">{gate.message}</p>
        <button type="button" onClick={retry}>
          Retry
        </button>
      </section>
    );
  }
  return (
    <ErrorBoundary>
      <MainScreen />
    </ErrorBoundary>
  );
}
