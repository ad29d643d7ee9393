import { BrowserRouter, Navigate, Route, Routes, useSearchParams } from 'react-router-dom';
import { networkHealthCheck } from '../messaging/network';
import { CoreLostBanner } from './coreLink/CoreLostBanner';
import { StartRoute } from './StartRoute';
import { SessionProvider } from './session/SessionProvider';
import { SetupScreen } from './setup/SetupScreen';
import { UnlockScreen } from './unlock/UnlockScreen';

const checkHealth = networkHealthCheck();

function UnlockRoute() {
  const [params] = useSearchParams();
  return <UnlockScreen migration={params.get('mode') === 'migrate'} />;
}

export function AppRoutes() {
  return (
    <SessionProvider>
      <Routes>
        <Route path="/" element={<StartRoute />} />
        <Route path="/setup" element={<SetupScreen checkHealth={checkHealth} />} />
        <Route path="/unlock" element={<UnlockRoute />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </SessionProvider>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <CoreLostBanner />
      <AppRoutes />
    </BrowserRouter>
  );
}
