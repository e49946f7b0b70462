// The window event of the market-data status: the shell opens the settings
// on the page "数据".
export const OPEN_DATA_EVENT = "kestrova-open-data";
