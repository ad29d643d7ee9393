// @vitest-environment node
import path from 'node:path';
import { ESLint, RuleTester } from 'eslint';
import tseslint from 'typescript-eslint';
import { describe, expect, it } from 'vitest';
import importBoundaries from './importBoundaries.js';

const frontend = path.resolve(import.meta.dirname, '..');

RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

const tester = new RuleTester({
  languageOptions: {
    parser: tseslint.parser,
    parserOptions: { ecmaFeatures: { jsx: true } },
  },
});

/** One import statement `code` written in `src/<file>`. */
const at = (file, code) => ({ filename: path.join('/project/src', file), code });
const rejected = (file, code, messageId) => ({ ...at(file, code), errors: [{ messageId }] });

tester.run('import-boundaries', importBoundaries.rules['import-boundaries'], {
  valid: [
    // Each layer reaches down.
    at('ui/setup/SetupScreen.tsx', "import { networkHealthCheck } from '../../messaging/network';"),
    at('ui/trust/useTrust.ts', "import { createTrust } from '../../trust';"),
    at('ui/App.tsx', "import { log } from '../services/logger';"),
    at('ui/App.tsx', "import { SetupScreen } from './setup/SetupScreen';"),
    at('trust/keyTrust.ts', "import type { Envelope } from '../messaging/envelope';"),
    at('transfer/sender.ts', "import type { PeerLink } from '../net/peer/peerLink';"),
    at('messaging/clientSession.ts', "import { ServerList } from '../net/discovery/serverList';"),
    at('net/deps.ts', "import type { CategoryLogger } from '../services/logger';"),
    at('main.tsx', "import { App } from './ui/App';"),
    // Domain modules are one layer.
    at('groups/groups.ts', "import { isPeerId } from '../trust/peerIds';"),
    // Packages are not layers.
    at('ui/App.tsx', "import { BrowserRouter } from 'react-router-dom';"),
    // Test code may reach any layer below its own, and the shared test support.
    at('ui/StartRoute.test.tsx', "import { FakeSocket } from '../net/testing/fakes';"),
    at('ui/trust/testing/fakeTrust.ts', "import type { PeerLink } from '../../../net/peer/peerLink';"),
    at('net/peer/peerLink.test.ts', "import { FakeRtcNetwork } from '../../testing/fakeRtc';"),
    at('groups/testing/groupPeer.ts', "import { fakeTrustNative } from '../../trust/testing/fakeTrustNative';"),
    at('testing/sessionPair.ts', "import type { DiscoverySocket } from '../net/discovery/discoveryClient';"),
  ],
  invalid: [
    // ui never imports net, however the import is written.
    rejected('ui/main/DiscoveryPanel.tsx', "import type { PeerInfo } from '../../net/discovery/discoveryTypes';", 'direction'),
    rejected('ui/setup/SetupScreen.tsx', "import { checkNetworkHealth } from '../../net/discovery/health';", 'direction'),
    rejected('ui/index.ts', "export { PeerLink } from '../net/peer/peerLink';", 'direction'),
    rejected('ui/index.ts', "export * from '../net/peer/peerLink';", 'direction'),
    rejected('ui/lazy.ts', "const health = () => import('../net/discovery/health');", 'direction'),
    // Nothing imports upwards.
    rejected('net/peer/peerLink.ts', "import type { Envelope } from '../../messaging/envelope';", 'direction'),
    rejected('services/logger.ts', "import { browserTimers } from '../net/deps';", 'direction'),
    rejected('messaging/dispatcher.ts', "import { createTrust } from '../trust';", 'direction'),
    rejected('trust/keyTrust.ts', "import { useStore } from '../ui/hooks/useStore';", 'direction'),
    rejected('testing/sessionPair.ts', "import { AppRoutes } from '../ui/App';", 'direction'),
    // Test code too: reaching down is allowed, reaching up is not.
    rejected('messaging/messageStore.view.test.tsx', "import { useStore } from '../ui/hooks/useStore';", 'direction'),
    // Production code never depends on test code.
    rejected('ui/groups/NewGroupForm.tsx', "import { fakeGroupApi } from './testing/fakeGroupApi';", 'testOnly'),
    rejected('messaging/envelope.ts', "import { cases } from './envelope.test';", 'testOnly'),
    rejected('net/peer/peerLink.ts', "import { FakeRtcNetwork } from '../../testing/fakeRtc';", 'testOnly'),
    rejected('ui/App.tsx', "import '../main';", 'app'),
    // A folder with no place in the table is named, not silently allowed.
    rejected('ui/App.tsx', "import { draw } from '../widgets/globe';", 'noLayer'),
    rejected('widgets/globe.ts', "import { log } from '../services/logger';", 'noLayer'),
  ],
});

describe('the lint configuration', () => {
  const eslint = new ESLint({ cwd: frontend, ignore: false });

  it('rejects a screen that imports net/, with a message that says what to do instead', async () => {
    const [result] = await eslint.lintFiles(['eslint/fixtures/src/ui/LinkLabel.tsx']);
    expect(result.messages).toHaveLength(1);
    expect(result.messages[0]).toMatchObject({ ruleId: 'quorvane/import-boundaries', severity: 2, line: 2 });
    expect(result.messages[0].message).toContain('ui may not import net ("../net/peerLink")');
    expect(result.messages[0].message).toContain('from a domain module or messaging');
  });

  it('applies the check to every source file', async () => {
    const config = await eslint.calculateConfigForFile('src/ui/App.tsx');
    expect(config.rules['quorvane/import-boundaries']).toEqual([2]);
  });
});
