// The global the desktop shell defines before the page's scripts run; its
// presence alone says the page is inside the window.
export const bridgeName = "__HALVANE_IPC__";
