import { useEffect, useMemo, useState, useSyncExternalStore, type FormEvent } from 'react';
import { Icon } from '../common/Icon';
import type { SessionState } from '../../messaging/clientSession';
import { errorText } from '../../services/commands';
import {
  clearCrashReports,
  crashReportStore,
  getCrashReportingEnabled,
  getCrashReports,
  loadCrashReports,
  setCrashReportingEnabled,
} from '../../services/crashReports';
import {
  notificationNameOnly,
  notificationsEnabled,
  setNotificationNameOnly,
  setNotificationsEnabled,
  setSoundsEnabled,
  soundsEnabled,
} from '../../services/preferences';
import { shortPeerId } from '../../services/shortPeerId';
import { getTheme, subscribeTheme, toggleTheme } from '../../services/theme';
import { createManualUpdateCheck, type ManualUpdateState } from '../../services/updates';
import { useChatApi } from '../chat/chatApi';
import { copyText, useFlash } from '../common/clipboard';
import { OpenSidebarButton } from '../conversation/ConversationParts';
import { useStore } from '../hooks/useStore';
import { BlockedPeersSection } from '../sidebar/BlockedPeersSection';
import { AudioDevicesSection } from './AudioDevicesSection';
import { DiscoveryNodesSection } from './DiscoveryNodesSection';
import { ClearKnownKeys, RotateIdentitySection } from '../trust/TrustSettings';
import { forgetIdentity } from '../unlock/rememberedIdentity';

export const MAX_DISPLAY_NAME = 50;

const selectIdentity = (state: SessionState) => state.identity;

function isAppleMobile(): boolean {
  return /iPhone|iPad|iPod/.test(navigator.userAgent);
}

/** The first failure of a display name, or null. */
export function displayNameError(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Name cannot be empty';
  if (trimmed.length > MAX_DISPLAY_NAME) return `Name must be ${MAX_DISPLAY_NAME} characters or fewer`;
  return null;
}

function Section({ title, children, danger = false }: { title: string; children: React.ReactNode; danger?: boolean }) {
  return (
    <section className={danger ? 'settings-section danger-zone' : 'settings-section'} aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function DisplayNameSection({ current }: { current: string }) {
  const api = useChatApi();
  const [name, setName] = useState(current);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, flashSaved] = useFlash();

  const save = (event: FormEvent) => {
    event.preventDefault();
    const problem = displayNameError(name);
    setError(problem);
    if (problem) return;
    setSaving(true);
    api
      .updateDisplayName(name.trim())
      .then(() => flashSaved())
      .catch((reason: unknown) => setError(errorText(reason)))
      .finally(() => setSaving(false));
  };

  return (
    <Section title="Display Name">
      <form className="inline-form" onSubmit={save}>
        <input aria-label="Display name" placeholder="Display name" value={name} maxLength={MAX_DISPLAY_NAME} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className="button" disabled={saving}>
          {saving ? '...' : 'Save'}
        </button>
        {saved && <span className="ok-note">Saved</span>}
      </form>
      {error && <p className="error">{error}</p>}
    </Section>
  );
}

function IdentitySection({ fingerprint, publicKey }: { fingerprint: string; publicKey: string }) {
  const [copied, flash] = useFlash();
  return (
    <Section title="Identity">
      <p className="kv">
        <span className="muted">Fingerprint</span> <code>{fingerprint}</code>
      </p>
      <p className="kv">
        <span className="muted">Public key</span> <code className="wrap">{publicKey}</code>
      </p>
      <button type="button" className="button" onClick={() => void copyText(publicKey).then(flash)}>
        {copied ? 'Copied' : 'Copy'}
      </button>
    </Section>
  );
}

/** A checkbox over a stored on/off preference. */
function PreferenceCheck({ label, read, write }: { label: string; read(): boolean; write(on: boolean): void }) {
  const [on, setOn] = useState(read);
  return (
    <label className="check">
      <input
        type="checkbox"
        checked={on}
        onChange={(e) => {
          write(e.target.checked);
          setOn(e.target.checked);
        }}
      />
      {label}
    </label>
  );
}

function NotificationsSection() {
  return (
    <Section title="Notifications">
      <PreferenceCheck
        label={isAppleMobile() ? 'Notifications' : 'Desktop notifications'}
        read={notificationsEnabled}
        write={setNotificationsEnabled}
      />
      <PreferenceCheck label="Notification sounds" read={soundsEnabled} write={setSoundsEnabled} />
      <PreferenceCheck label="Name only (hide the message text)" read={notificationNameOnly} write={setNotificationNameOnly} />
    </Section>
  );
}

function ThemeSection() {
  // The system's preference may change the theme while the section is open.
  const theme = useSyncExternalStore(subscribeTheme, getTheme);
  return (
    <Section title="Theme">
      <button type="button" className="button" onClick={() => toggleTheme()}>
        {theme === 'dark' ? 'Switch to light' : 'Switch to dark'}
      </button>
    </Section>
  );
}

function CrashSection() {
  const [enabled, setEnabled] = useState(false);
  const [shown, setShown] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const reports = useSyncExternalStore(crashReportStore.subscribe, getCrashReports);
  useEffect(() => {
    void getCrashReportingEnabled().then(setEnabled);
    void loadCrashReports();
  }, []);
  return (
    <Section title="Crash Reporting">
      <p className="muted">Crash reports are stored locally. No data is sent unless you explicitly opt in.</p>
      <label className="check">
        <input
          type="checkbox"
          checked={enabled}
          onChange={(e) => {
            setEnabled(e.target.checked);
            void setCrashReportingEnabled(e.target.checked);
          }}
        />
        Send anonymous crash reports
      </label>
      <div className="button-row">
        <button type="button" className="button" onClick={() => setShown((s) => !s)}>
          {`${shown ? 'Hide' : 'View'} crash reports (${reports.length})`}
        </button>
        {reports.length > 0 &&
          (confirming ? (
            <>
              <button
                type="button"
                className="button danger"
                onClick={() => {
                  setConfirming(false);
                  void clearCrashReports();
                }}
              >
                Confirm
              </button>
              <button type="button" className="button" onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </>
          ) : (
            <button type="button" className="button" onClick={() => setConfirming(true)}>
              Clear reports
            </button>
          ))}
      </div>
      {shown &&
        (reports.length === 0 ? (
          <p className="muted">No crash reports recorded.</p>
        ) : (
          <ul className="crash-list">
            {reports.map((report) => (
              <li key={report.id}>
                <p className="muted">
                  {`${new Date(report.timestamp).toLocaleString()} · ${report.source} · v${report.appVersion} · ${report.os}`}
                </p>
                <p className="error">{report.error}</p>
                <pre>{report.stack}</pre>
              </li>
            ))}
          </ul>
        ))}
    </Section>
  );
}

function UpdatesSection() {
  const [state, setState] = useState<ManualUpdateState>({ step: 'idle' });
  const check = useMemo(() => createManualUpdateCheck(setState), []);
  let body;
  switch (state.step) {
    case 'idle':
      body = (
        <button type="button" className="button" onClick={() => void check.check()}>
          Check for updates
        </button>
      );
      break;
    case 'checking':
      body = <p className="muted">Checking...</p>;
      break;
    case 'up-to-date':
      body = (
        <>
          <p className="muted">You&apos;re on the latest version</p>
          <button type="button" className="button" onClick={() => void check.check()}>
            Check again
          </button>
        </>
      );
      break;
    case 'available':
      body = (
        <>
          <p>{`Update available: ${state.version}`}</p>
          <button type="button" className="button" onClick={() => void check.downloadAndInstall()}>
            Download and install
          </button>
        </>
      );
      break;
    case 'downloading':
      body = <p className="muted">Downloading update...</p>;
      break;
    case 'error':
      body = (
        <>
          <p className="error">{state.message}</p>
          <button type="button" className="button" onClick={() => void check.check()}>
            Retry
          </button>
        </>
      );
      break;
  }
  return <Section title="Updates">{body}</Section>;
}

function ClearMessagesSection() {
  const api = useChatApi();
  const [confirming, setConfirming] = useState(false);
  return (
    <Section title="Clear Messages">
      {confirming ? (
        <div className="confirm-box">
          <p>Permanently delete all chat history.</p>
          <div className="button-row">
            <button
              type="button"
              className="button danger"
              onClick={() => {
                setConfirming(false);
                void api.messages.clearAllMessages();
              }}
            >
              Confirm
            </button>
            <button type="button" className="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="button danger" onClick={() => setConfirming(true)}>
          Delete all messages
        </button>
      )}
    </Section>
  );
}

function DangerZone() {
  const api = useChatApi();
  const [confirming, setConfirming] = useState(false);
  const reset = () => {
    api
      .resetIdentity()
      .then(() => {
        forgetIdentity();
        api.reload();
      })
      .catch((reason: unknown) => window.alert(errorText(reason)));
  };
  return (
    <Section title="Danger Zone" danger>
      <ClearKnownKeys />
      <h4>Reset Identity</h4>
      {confirming ? (
        <div className="confirm-box">
          <p>Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back.</p>
          <div className="button-row">
            <button type="button" className="button danger" onClick={reset}>
              Confirm reset
            </button>
            <button type="button" className="button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="button danger" onClick={() => setConfirming(true)}>
          Reset identity
        </button>
      )}
    </Section>
  );
}

export function SettingsScreen({ onClose, sidebarOpen, onOpenSidebar }: { onClose(): void; sidebarOpen: boolean; onOpenSidebar(): void }) {
  const api = useChatApi();
  const identity = useStore(api.session, selectIdentity);
  return (
    <section className="settings" aria-label="Settings">
      <header className="conversation-header">
        {!sidebarOpen && <OpenSidebarButton onOpen={onOpenSidebar} />}
        <h2 className="peer-title">settings</h2>
        <div className="header-actions">
          <button type="button" className="icon-button" aria-label="Close settings" title="Close settings" onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
      </header>
      <div className="settings-body">
        {identity && <DisplayNameSection current={identity.display_name ?? ''} />}
        {identity && <IdentitySection fingerprint={shortPeerId(identity.public_key)} publicKey={identity.public_key} />}
        {identity && <RotateIdentitySection />}
        <DiscoveryNodesSection />
        <NotificationsSection />
        <BlockedPeersSection />
        <ThemeSection />
        <AudioDevicesSection />
        <CrashSection />
        {!isAppleMobile() && <UpdatesSection />}
        <ClearMessagesSection />
        <DangerZone />
      </div>
    </section>
  );
}
