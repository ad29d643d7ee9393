import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeGroupApi } from './fakeGroupApi';
import { groupCandidates, NewGroup } from './NewGroupForm';

const ME = `${'a'.repeat(58)}a11111`;
const BOB = `${'b'.repeat(58)}b22222`;
const CAROL = `${'c'.repeat(58)}c33333`;
const DAVE = `${'d'.repeat(58)}d44444`;
const label = (id: string) => `Unknown (${id.slice(-6)})`;

function renderForm(present = [
  { peerId: BOB, displayName: 'bob' },
  { peerId: CAROL, displayName: 'carol' },
], contacts = [] as { peerId: string; name: string }[]) {
  const api = fakeGroupApi([], contacts);
  const onCreated = vi.fn();
  render(<NewGroup groupApi={api} present={present} localId={ME} labelOf={label} onCreated={onCreated} />);
  return { api, onCreated };
}

const checkbox = (peerId: string) =>
  screen.getAllByTestId('group-candidate').find((li) => li.dataset['peerId'] === peerId)!.querySelector('input')!;

describe('new group', () => {
  afterEach(cleanup);

  it('offers present peers, then contacts that are not present, never the local user or a peer twice', () => {
    expect(
      groupCandidates(
        [
          { peerId: BOB, displayName: 'bob' },
          { peerId: ME, displayName: 'me' },
          { peerId: CAROL.toUpperCase(), displayName: '' },
        ],
        [
          { peerId: BOB, name: 'bob (contact)' },
          { peerId: DAVE, name: 'dave' },
        ],
        ME,
        label,
      ),
    ).toEqual([
      { peerId: BOB, name: 'bob' },
      { peerId: CAROL, name: label(CAROL) },
      { peerId: DAVE, name: 'dave' },
    ]);
  });

  it('is offered only with more than one peer to choose', () => {
    renderForm([{ peerId: BOB, displayName: 'bob' }]);
    expect(screen.queryByRole('button', { name: '+ New group' })).toBeNull();
    cleanup();
    renderForm([{ peerId: BOB, displayName: 'bob' }], [{ peerId: DAVE, name: 'dave' }]);
    expect(screen.getByRole('button', { name: '+ New group' })).toBeTruthy();
  });

  it('refuses a blank name or no member; creates with the trimmed name and the chosen peers, then opens the group', async () => {
    const { api, onCreated } = renderForm();
    fireEvent.click(screen.getByRole('button', { name: '+ New group' }));
    const name = screen.getByPlaceholderText('Group name...');
    const create = screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement;

    for (const [typed, chosen] of [
      ['', [BOB]],
      ['   ', [BOB]],
      ['team', []],
    ] as const) {
      fireEvent.change(name, { target: { value: typed } });
      for (const id of [BOB, CAROL]) if (checkbox(id).checked !== chosen.includes(id as never)) fireEvent.click(checkbox(id));
      expect(create.disabled).toBe(true);
      fireEvent.submit(name.closest('form')!);
    }
    expect(api.createGroup).not.toHaveBeenCalled();

    fireEvent.change(name, { target: { value: '  team  ' } });
    fireEvent.click(checkbox(CAROL));
    fireEvent.click(checkbox(BOB));
    expect(create.disabled).toBe(false);
    fireEvent.click(create);
    await waitFor(() => expect(onCreated).toHaveBeenCalledWith('NEWGROUP'));
    // Members in the order offered, not the order clicked; the local user is added by the groups module.
    expect(api.createGroup).toHaveBeenCalledWith('team', [BOB, CAROL]);
    expect(screen.queryByPlaceholderText('Group name...')).toBeNull();
  });

  it('shows a failure and keeps the form when no group could be made', async () => {
    const { api, onCreated } = renderForm();
    api.createGroup.mockRejectedValueOnce(new Error('failed to generate group key: no identity'));
    fireEvent.click(screen.getByRole('button', { name: '+ New group' }));
    fireEvent.change(screen.getByPlaceholderText('Group name...'), { target: { value: 'team' } });
    fireEvent.click(checkbox(BOB));
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    expect((await screen.findByRole('alert')).textContent).toBe('failed to generate group key: no identity');
    expect(onCreated).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText('Group name...')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByPlaceholderText('Group name...')).toBeNull();
  });

  it('draws peer names as text', () => {
    const { container } = render(
      <NewGroup
        groupApi={fakeGroupApi()}
        present={[
          { peerId: BOB, displayName: '<img src=x onerror=alert(1)>' },
          { peerId: CAROL, displayName: 'carol' },
        ]}
        localId={ME}
        labelOf={label}
        onCreated={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: '+ New group' }));
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
  });
});
