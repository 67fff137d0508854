// The runtime's actions as the page sees them: the action names of the bridge method "runtime"
// (the host's dispatch table kActions in src/node_runtime/dispatch.cpp, sorted by name as
// there), what the host's table says of each (`RuntimeActionTraits`), what each reads besides
// the session and what it answers. Every runtime call names its action from `RuntimeAction`
// and is typed by `RuntimeActionTypes`, so a misspelt action fails the type check; a test
// compares the names and the traits with the host's table.
//
// Answers come from another process: where a caller reads members, the table says `unknown`
// (or optional members of unknown type) and the caller checks what it reads.

/** The action names, by the page's name for each. */
export const RuntimeAction = {
  boot: 'boot',
  clock: 'clock',
  close: 'close',
  edit: 'edit',
  fileChangeTarget: 'file_change_target',
  initializationStatus: 'initialization_status',
  initialized: 'initialized',
  input: 'input',
  kill: 'kill',
  listSshHosts: 'list_ssh_hosts',
  mkdir: 'mkdir',
  read: 'read',
  readExternal: 'read_external',
  readImages: 'read_images',
  readText: 'read_text',
  readdir: 'readdir',
  remove: 'remove',
  rename: 'rename',
  resize: 'resize',
  spawn: 'spawn',
  spawnSsh: 'spawn_ssh',
  unwatch: 'unwatch',
  watch: 'watch',
  write: 'write',
  writeText: 'write_text',
} as const

export type RuntimeActionName = (typeof RuntimeAction)[keyof typeof RuntimeAction]

/** What the host's action table says of an action besides its name; absent is false. */
export interface ActionTraits {
  /** Ends the session's client on the host ("close"). */
  closes?: true
  /** Answers a file's bytes as a list of byte values, which the bridge client may read as bytes. */
  answersBytes?: true
  /** Writes what it is given (a file's content, a folder): it gets the longer time-out. */
  writes?: true
}

/** The traits of every action, as the host's table gives them. */
export const RuntimeActionTraits: { readonly [A in RuntimeActionName]: Readonly<ActionTraits> } = {
  boot: {},
  clock: {},
  close: { closes: true },
  edit: { writes: true },
  file_change_target: {},
  initialization_status: {},
  initialized: {},
  input: {},
  kill: {},
  list_ssh_hosts: {},
  mkdir: { writes: true },
  read: { answersBytes: true },
  read_external: { answersBytes: true },
  read_images: {},
  read_text: {},
  readdir: {},
  remove: {},
  rename: {},
  resize: {},
  spawn: {},
  spawn_ssh: {},
  unwatch: {},
  watch: {},
  write: { writes: true },
  write_text: { writes: true },
}

/** Actions that read nothing but the session. */
export type NoData = Record<string, never>

/** What "boot" asks for. */
export interface BootRequest {
  project: string
  title: string
  /** The agent conversation whose workspace the session opens; none for a project. */
  agentSession?: string
  /** Whether the answer carries the environment; true when absent. */
  includeEnvironment?: boolean
}

/** The session information "boot" answers. */
export interface BootAnswer {
  workdir?: string
  initialized?: boolean
  initializing?: boolean
  shared?: boolean
  node?: string
  ports?: Array<{ port?: unknown; host?: unknown }>
  externalFileChanges?: unknown
  environment?: Record<string, unknown>
  [key: string]: unknown
}

/**
 * What "spawn" and "spawn_ssh" read: the process's id (the page's), command and options; the
 * options of "spawn_ssh" carry the destination ("ssh": its "source" and "alias").
 */
export interface SpawnRequest {
  id: string
  command: string
  args: string[]
  options: Record<string, unknown>
}

/** What each action reads besides the session and what it answers. */
export interface RuntimeActionTypes {
  boot: { request: BootRequest; answer: BootAnswer | null }
  /** The local date, time, time zone and locale. */
  clock: { request: NoData; answer: Record<string, unknown> }
  close: { request: NoData; answer: unknown }
  edit: {
    request: { path: string; oldText: string; newText: string; replaceAll?: boolean; approvedPath?: string }
    answer: { edited: true }
  }
  /** null, or the real target of a path outside the root. */
  file_change_target: { request: { path: string }; answer: string | null }
  initialization_status: { request: NoData; answer: { initialized?: boolean; initializing?: boolean } | null }
  initialized: { request: NoData; answer: unknown }
  /** false when the process is not found; likewise "kill" and "resize". */
  input: { request: { id: string; text: string }; answer: unknown }
  kill: { request: { id: string }; answer: unknown }
  list_ssh_hosts: { request: NoData; answer: Array<{ source: string; alias: string; label: string }> }
  mkdir: { request: { path: string }; answer: unknown }
  /** The file's bytes: a list of byte values. */
  read: { request: { path: string }; answer: unknown }
  /** The bytes of a file outside the root (an absolute path). */
  read_external: { request: { path: string }; answer: unknown }
  read_images: { request: { paths: string[] }; answer: Array<{ path: string; mimeType: string; data: string }> }
  /** Numbered lines. */
  read_text: { request: { path: string; offsetLine?: number; limitLines?: number }; answer: string }
  /** A list of {name, directory, file, symlink}. */
  readdir: { request: { path: string }; answer: unknown }
  remove: { request: { path: string }; answer: unknown }
  rename: { request: { path: string; destination: string }; answer: unknown }
  resize: { request: { id: string; rows: number; cols: number }; answer: unknown }
  spawn: { request: SpawnRequest; answer: unknown }
  spawn_ssh: { request: SpawnRequest; answer: unknown }
  unwatch: { request: NoData; answer: unknown }
  watch: { request: { excludes?: readonly string[]; includeContent?: boolean }; answer: unknown }
  write: { request: { path: string; bytes: number[] }; answer: unknown }
  write_text: { request: { path: string; content: string; append?: boolean; approvedPath?: string }; answer: true }
}

export type RuntimeActionRequest<A extends RuntimeActionName> = RuntimeActionTypes[A]['request']
export type RuntimeActionAnswer<A extends RuntimeActionName> = RuntimeActionTypes[A]['answer']

/** The data argument of an action of `A`: optional when the action reads nothing but the session. */
export type RuntimeActionData<A extends RuntimeActionName> = RuntimeActionRequest<A> extends NoData
  ? [data?: RuntimeActionRequest<A>]
  : [data: RuntimeActionRequest<A>]

/** The request of the bridge method "runtime": an action with its data and the session's id. */
export type RuntimeRequest = {
  [A in RuntimeActionName]: { action: A; data: (RuntimeActionRequest<A> extends NoData ? unknown : RuntimeActionRequest<A>) & { session: string } }
}[RuntimeActionName]
