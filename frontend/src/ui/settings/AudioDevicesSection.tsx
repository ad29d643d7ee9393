import { useState } from 'react';
import type { AudioDeviceChoice, AudioDeviceKind, AudioDeviceLists } from '../../calls';
import { useChatApi } from '../chat/chatApi';
import type { CallsApi } from '../calls/callsApi';

function DeviceChoice(props: { calls: CallsApi; kind: AudioDeviceKind; label: string; devices: AudioDeviceChoice[] }) {
  const { calls, kind, label, devices } = props;
  const [chosen, setChosen] = useState(() => calls.chosenDevice(kind) ?? '');
  return (
    <label className="device-choice">
      {label}
      <select
        aria-label={label}
        value={chosen}
        onChange={(event) => {
          const id = event.target.value;
          calls.chooseDevice(kind, id === '' ? null : id);
          setChosen(id);
        }}
      >
        <option value="">System default</option>
        {devices.map((device) => (
          <option key={device.deviceId} value={device.deviceId}>
            {device.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/**
 * The settings' "Audio Devices": "Load audio devices" asks once for the microphone (and
 * lets it go), then offers the microphones and speakers; a choice is stored at once.
 */
export function AudioDevicesSection() {
  const calls = useChatApi().calls;
  const [lists, setLists] = useState<AudioDeviceLists | null>(null);
  const [loading, setLoading] = useState(false);
  if (!calls) return null;
  const load = () => {
    setLoading(true);
    void calls
      .loadAudioDevices()
      .then(setLists)
      .finally(() => setLoading(false));
  };
  return (
    <section className="settings-section" aria-label="Audio Devices">
      <h3>Audio Devices</h3>
      <button type="button" className="button" onClick={load} disabled={loading}>
        Load audio devices
      </button>
      {lists && (
        <div className="device-choices">
          <DeviceChoice calls={calls} kind="microphone" label="Microphone" devices={lists.microphones} />
          <DeviceChoice calls={calls} kind="speaker" label="Speaker" devices={lists.speakers} />
        </div>
      )}
    </section>
  );
}
