// The global the desktop window defines before the page's scripts run; its
// presence alone says the page is inside the window.
export const bridgeName = "__HALVANE_BRIDGE__";
