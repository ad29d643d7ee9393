import { getShell } from '../../services/shell';
import { log } from '../../services/logger';
import { Icon } from '../common/Icon';
import { useChatApi } from '../chat/chatApi';

/**
 * "Attach files" (the shell's open dialog, several files) and "Share folder"
 * (the dialog in folder mode; the folder's top-level files are offered).
 */
export function AttachButtons({ peerId }: { peerId: string }) {
  const transfers = useChatApi().transfers;
  if (!transfers) return null;
  const attach = async () => {
    try {
      const open = getShell()?.openFiles;
      if (!open) throw new Error('no file dialog in this window');
      transfers.staging.stagePaths(peerId, await open({ multiple: true }));
    } catch (error) {
      log.app.error('failed to stage files', error);
    }
  };
  const shareFolder = async () => {
    try {
      const open = getShell()?.openFiles;
      if (!open) throw new Error('no file dialog in this window');
      const [folder] = await open({ multiple: false, directory: true });
      if (folder) await transfers.sendDirOffer(peerId, folder);
    } catch (error) {
      log.app.error('failed to share folder', error);
    }
  };
  return (
    <span className="attach-buttons">
      <button type="button" className="icon-button" aria-label="Attach files" title="Attach files" onClick={() => void attach()}>
        <Icon name="attach" />
      </button>
      <button type="button" className="icon-button" aria-label="Share folder" title="Share folder" onClick={() => void shareFolder()}>
        <Icon name="folder" />
      </button>
    </span>
  );
}
