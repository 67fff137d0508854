// How every screen words a failure (the sign-in dialog, the chat, the API console): a headline
// and a secondary detail. service/failure.ts makes one from a failed request (`shownFailure`).

/** A failure as a screen shows it: the headline, translated, and the secondary detail. */
export interface ShownFailure {
  text: string
  /** The transport's own words behind the headline (shown folded), or "". */
  detail: string
}

export const kNoFailure: ShownFailure = Object.freeze({ text: '', detail: '' })
