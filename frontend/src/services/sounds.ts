import { log } from './logger';
import { soundsEnabled } from './preferences';

export { setSoundsEnabled, soundsEnabled } from './preferences';

export const NOTIFICATION_SOUND_URL = '/sounds/notification.mp3';

let sound: HTMLAudioElement | null = null;
let soundReady = false;

/** Loads the notification sound once after unlock; it becomes playable when it can play through. */
export function preloadNotificationSound(): void {
  if (sound) return;
  if (typeof Audio === 'undefined') {
    log.dev.info('audio not supported in this environment');
    return;
  }
  const audio = new Audio();
  audio.volume = 0.5;
  audio.preload = 'auto';
  audio.addEventListener('canplaythrough', () => {
    soundReady = true;
  });
  audio.addEventListener('error', () => {
    log.dev.warn('notification sound not available (file missing)');
  });
  audio.src = NOTIFICATION_SOUND_URL;
  sound = audio;
}

export function playNotificationSound(): void {
  if (!soundsEnabled() || document.hasFocus() || !sound || !soundReady) return;
  sound.currentTime = 0;
  try {
    void sound.play()?.catch(() => {});
  } catch {
    // Playback errors are ignored.
  }
}

export function resetSoundForTests(): void {
  sound = null;
  soundReady = false;
}
