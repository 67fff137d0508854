// An origin-private file system in memory, as far as the project file cache uses one: folders,
// files written through createWritable, entries, removal. Node has none of its own.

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
  ) {}

  async getFile() {
    const bytes = this.content.bytes
    return { size: bytes.byteLength, lastModified: this.content.lastModified, arrayBuffer: async () => bytes.slice().buffer }
  }

  async createWritable() {
    const chunks: Uint8Array[] = []
    return {
      write: async (data: Uint8Array) => void chunks.push(new Uint8Array(data)),
      close: async () => {
        const bytes = new Uint8Array(chunks.reduce((size, chunk) => size + chunk.byteLength, 0))
        let at = 0
        for (const chunk of chunks) bytes.set(chunk, (at += chunk.byteLength) - chunk.byteLength)
        this.content.bytes = bytes
        this.content.lastModified = Date.now()
      },
      abort: async () => undefined,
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
    const made = kind === 'directory' ? new FakeDirectoryHandle(name) : new FakeFileHandle(name, { bytes: new Uint8Array(0), lastModified: Date.now() })
    this.children.set(name, made)
    return made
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
