import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createCoreLink } from '../../services/coreLink';
import { CoreLostBanner } from './CoreLostBanner';

describe('the banner of a lost core', () => {
  afterEach(cleanup);

  it('shows once while the core is lost, however often that is reported, and goes when it is reached again', () => {
    const link = createCoreLink();
    render(<CoreLostBanner link={link} />);
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => {
      link.lost();
      link.lost();
      link.lost();
    });
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual(['The app lost its connection to its core. Restart the app.']);
    act(() => link.reached());
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
