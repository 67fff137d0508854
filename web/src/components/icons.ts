// The names of the icons `QvxIcon.vue` draws.
export const kIconNames = [
  'sessions',
  'code',
  'live',
  'attachment',
  'warning',
  'external',
  'reload',
  'devices',
  'plus',
  'clear',
  'close',
  'restart',
] as const

export type IconName = (typeof kIconNames)[number]
