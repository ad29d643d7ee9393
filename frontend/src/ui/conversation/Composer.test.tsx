import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Composer, type ComposerProps } from './Composer';
import { forgetAllDrafts, loadDraft, MAX_DRAFT_CHARS, saveDraft } from './drafts';

const BOB = 'b'.repeat(64);
const GROUP = '01HZX3K2M4N5P6Q7R8S9T0V1W2';

function composer(draftId: string | undefined, props: Partial<ComposerProps> = {}) {
  return <Composer placeholder="Message..." sendLabel="Send message" onSend={() => {}} draftId={draftId} {...props} />;
}

const area = () => screen.getByRole('textbox', { name: 'Message...' }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(area(), { target: { value: text } });

describe('drafts', () => {
  beforeEach(() => {
    localStorage.clear();
    forgetAllDrafts();
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it('keeps a draft per conversation when another one is opened and when it comes back', () => {
    const view = render(composer(BOB));
    type('half a thought for bob');
    view.unmount();

    render(composer(GROUP));
    expect(area().value).toBe('');
    type('for the group');
    cleanup();

    render(composer(BOB));
    expect(area().value).toBe('half a thought for bob');
  });

  it('switches drafts when the same composer is given another conversation, without mixing them', () => {
    const view = render(composer(BOB));
    type('to bob');
    view.rerender(composer(GROUP));
    expect(area().value).toBe('');
    type('to the group');
    view.rerender(composer(BOB));
    expect(area().value).toBe('to bob');
    expect(loadDraft(GROUP)).toBe('to the group');
  });

  it('keeps drafts in local storage, so a restart shows the draft an earlier run kept', () => {
    render(composer(BOB));
    type('written before the restart');
    expect(localStorage.getItem(`quorvane:draft:${BOB}`)).toBe('written before the restart');
    cleanup();

    // A restart: nothing held in memory, only what storage kept.
    forgetAllDrafts();
    localStorage.setItem(`quorvane:draft:${GROUP}`, 'from the last run');
    render(composer(GROUP));
    expect(area().value).toBe('from the last run');
  });

  it('clears the draft when it is sent, and forgets it in storage', () => {
    const onSend = vi.fn();
    render(composer(BOB, { onSend }));
    type('  hello  ');
    fireEvent.keyDown(area(), { key: 'Enter' });
    expect(onSend).toHaveBeenCalledWith('hello');
    expect(area().value).toBe('');
    expect(localStorage.getItem(`quorvane:draft:${BOB}`)).toBeNull();
    cleanup();
    render(composer(BOB));
    expect(area().value).toBe('');
  });

  it('keeps as the draft what was typed while a send was being handed over', async () => {
    let settle = () => {};
    const onSend = vi.fn(() => new Promise<void>((resolve) => (settle = resolve)));
    render(composer(BOB, { onSend }));
    type('first');
    fireEvent.keyDown(area(), { key: 'Enter' });
    type('first and more');
    await act(async () => settle());
    expect(area().value).toBe(' and more');
    expect(loadDraft(BOB)).toBe(' and more');
  });

  it('sends a message entered while the last one was being handed over once it has left, and a repeated Enter sends nothing twice', async () => {
    const settles: Array<() => void> = [];
    const onSend = vi.fn(() => new Promise<void>((resolve) => settles.push(resolve)));
    render(composer(BOB, { onSend }));
    type('first');
    fireEvent.keyDown(area(), { key: 'Enter' });
    fireEvent.keyDown(area(), { key: 'Enter' });
    await act(async () => settles.shift()?.());
    expect(onSend.mock.calls).toEqual([['first']]);

    type('second');
    fireEvent.keyDown(area(), { key: 'Enter' });
    type('third');
    fireEvent.keyDown(area(), { key: 'Enter' });
    expect(onSend.mock.calls).toEqual([['first'], ['second']]);
    await act(async () => settles.shift()?.());
    expect(onSend.mock.calls).toEqual([['first'], ['second'], ['third']]);
    await act(async () => settles.shift()?.());
    expect(area().value).toBe('');
  });

  it('does not announce typing for a draft that comes back', () => {
    saveDraft(BOB, 'kept');
    const onTyping = vi.fn();
    render(composer(BOB, { onTyping }));
    expect(area().value).toBe('kept');
    expect(onTyping).not.toHaveBeenCalled();
  });

  it('never keeps or shows more than a message may hold', () => {
    saveDraft(BOB, 'y'.repeat(MAX_DRAFT_CHARS * 3));
    expect(localStorage.getItem(`quorvane:draft:${BOB}`)!.length).toBe(MAX_DRAFT_CHARS);
    expect(loadDraft(BOB).length).toBe(MAX_DRAFT_CHARS);

    // A longer value put into storage some other way is cut where it is read.
    localStorage.setItem(`quorvane:draft:${GROUP}`, 'x'.repeat(MAX_DRAFT_CHARS + 100));
    render(composer(GROUP));
    expect(area().value.length).toBe(MAX_DRAFT_CHARS);
  });

  it('still keeps drafts while the app runs when storage refuses them', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const view = render(composer(BOB));
    type('not storable');
    view.unmount();
    render(composer(BOB));
    expect(area().value).toBe('not storable');
  });

  it('keeps nothing for a composer without a conversation', () => {
    render(composer(undefined));
    type('nowhere');
    expect(Object.keys(localStorage).filter((key) => key.startsWith('quorvane:draft:'))).toEqual([]);
  });
});
