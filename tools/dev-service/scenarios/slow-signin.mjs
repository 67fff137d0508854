// The browser sign-in answers "not yet" (8001) to the first three polls after it finished.
export default {
  auth: { pendingPolls: 3 },
}
