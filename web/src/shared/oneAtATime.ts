// Changes that read a record, then write it back, must not overlap: a second one would read
// the record before the first was written and put back what the first changed.

/** `work` made to run one call at a time: each call starts when the one before it settled. */
export function oneAtATime<A extends unknown[]>(work: (...args: A) => Promise<void>): (...args: A) => Promise<void> {
  let last: Promise<void> = Promise.resolve()
  return (...args: A) => {
    const next = last.then(() => work(...args))
    last = next.catch(() => undefined)
    return next
  }
}
