// An origin-private file system in memory, as far as the project file cache uses one: folders,
// files written through createWritable, entries, removal. Node has none of its own. As in
// Chromium, an open writable of "<name>" keeps what was written so far in a swap file
// "<name>.crswap" ("<name>.1.crswap" ... beside other open ones) that the folder lists until the
// writable is closed or aborted.

function failure(name: string): Error {
  const error = new Error(name)
  error.name = name
  return error
}

interface Content {
  bytes: Uint8Array
  lastModified: number
}

class FakeFileHandle {
  readonly kind = 'file'
  constructor(
    readonly name: string,
    private readonly content: Content,
    private readonly folder?: FakeDirectoryHandle,
  ) {}

  async getFile() {
    const bytes = this.content.bytes
    return { size: bytes.byteLength, lastModified: this.content.lastModified, arrayBuffer: async () => bytes.slice().buffer }
  }

  async createWritable() {
    const swap: Content = { bytes: new Uint8Array(0), lastModified: Date.now() }
    const swapName = this.folder?.openSwap(this.name, swap)
    return {
      write: async (data: Uint8Array) => {
        const bytes = new Uint8Array(swap.bytes.byteLength + data.byteLength)
        bytes.set(swap.bytes)
        bytes.set(data, swap.bytes.byteLength)
        swap.bytes = bytes
      },
      close: async () => {
        this.content.bytes = new Uint8Array(swap.bytes)
        this.content.lastModified = Date.now()
        if (swapName) this.folder?.closeSwap(swapName)
      },
      abort: async () => {
        if (swapName) this.folder?.closeSwap(swapName)
      },
    }
  }
}

class FakeDirectoryHandle {
  readonly kind = 'directory'
  private readonly children = new Map<string, FakeDirectoryHandle | FakeFileHandle>()
  constructor(readonly name: string) {}

  private child(name: string, kind: 'file' | 'directory', create: boolean): FakeDirectoryHandle | FakeFileHandle {
    const found = this.children.get(name)
    if (found) {
      if (found.kind !== kind) throw failure('TypeMismatchError')
      return found
    }
    if (!create) throw failure('NotFoundError')
    const made = kind === 'directory' ? new FakeDirectoryHandle(name) : new FakeFileHandle(name, { bytes: new Uint8Array(0), lastModified: Date.now() }, this)
    this.children.set(name, made)
    return made
  }

  /** Lists the swap file of a writable opened on the file `name`; answers its name. */
  openSwap(name: string, content: Content): string {
    let swapName = `${name}.crswap`
    for (let count = 1; this.children.has(swapName); count++) swapName = `${name}.${count}.crswap`
    this.children.set(swapName, new FakeFileHandle(swapName, content))
    return swapName
  }

  closeSwap(swapName: string): void {
    this.children.delete(swapName)
  }

  async getDirectoryHandle(name: string, options?: { create?: boolean }) {
    return this.child(name, 'directory', options?.create === true)
  }

  async getFileHandle(name: string, options?: { create?: boolean }) {
    return this.child(name, 'file', options?.create === true)
  }

  async removeEntry(name: string, options?: { recursive?: boolean }) {
    const found = this.children.get(name)
    if (!found) throw failure('NotFoundError')
    if (found instanceof FakeDirectoryHandle && found.children.size > 0 && !options?.recursive) throw failure('InvalidModificationError')
    this.children.delete(name)
  }

  async *entries(): AsyncIterableIterator<[string, FakeDirectoryHandle | FakeFileHandle]> {
    for (const entry of [...this.children]) yield entry
  }
}

/** A storage manager whose getDirectory gives one fresh in-memory root. */
export function fakeOpfsStorage(): StorageManager {
  const root = new FakeDirectoryHandle('')
  return { getDirectory: async () => root } as unknown as StorageManager
}
