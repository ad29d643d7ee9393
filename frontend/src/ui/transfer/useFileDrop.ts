import type { ClipboardEvent, DragEvent } from 'react';
import { useChatApi } from '../chat/chatApi';

/**
 * Dropping files onto the conversation, or pasting an image into it, stages
 * them like "Attach files": they have no path, so each is copied first.
 */
export function useFileDrop(peerId: string) {
  const transfers = useChatApi().transfers;
  const hasFiles = (types: readonly string[]) => types.includes('Files');
  return {
    onDragOver: (event: DragEvent) => {
      if (transfers && hasFiles([...event.dataTransfer.types])) event.preventDefault();
    },
    onDrop: (event: DragEvent) => {
      if (!transfers || event.dataTransfer.files.length === 0) return;
      event.preventDefault();
      void transfers.staging.stageBlobs(peerId, [...event.dataTransfer.files]);
    },
    onPaste: (event: ClipboardEvent) => {
      const files = [...event.clipboardData.files];
      if (!transfers || files.length === 0) return;
      event.preventDefault();
      void transfers.staging.stageBlobs(peerId, files);
    },
  };
}
