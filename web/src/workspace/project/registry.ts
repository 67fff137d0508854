// The page's open project containers, one per project name: a panel obtains the container of
// its project (a destroyed one is replaced) and releases it when it unmounts.

export class ContainerRegistry<T extends { readonly destroyed: boolean }> extends Map<string, T> {
  /** The live entry of `name`, created with `create` when there is none. */
  obtain(name: string, create: () => T): T {
    let entry = this.get(name)
    if (!entry || entry.destroyed) {
      entry = create()
      this.set(name, entry)
    }
    return entry
  }

  /** Forgets `entry` when it is still the one registered under `name`. */
  release(name: string, entry: T): void {
    if (this.get(name) === entry) this.delete(name)
  }
}
