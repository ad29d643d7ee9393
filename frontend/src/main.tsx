import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { initCommandTransport } from './services/commands';
import { installCrashCapture } from './services/crashReports';
import { followSystemTheme } from './services/theme';
import { loadCounters, startCounterPersistence } from './services/usageCounters';
import { App } from './ui/App';
import './ui/layout/theme.css';
import './ui/styles.css';

// Before anything renders: take the bridge token out of the URL, start
// recording crashes, apply the theme (the system's until the user picks one)
// and load the usage counters.
initCommandTransport();
installCrashCapture();
followSystemTheme();
loadCounters();
startCounterPersistence();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
