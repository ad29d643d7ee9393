/** The front end's own version: sent to peers and written into front-end crash reports. */
export const APP_VERSION = '0.4.5';
