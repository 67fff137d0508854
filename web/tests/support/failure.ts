// The message a synchronous call throws, or undefined when it returns: lets rule tables list
// the text each bad input gets next to the inputs that pass.
export function failure(run: () => unknown): string | undefined {
  try {
    run()
    return undefined
  } catch (error) {
    return (error as Error).message
  }
}
