// The storage operation language: every kind the page sends the host's database, with its
// traits, and the shape of each kind's operation. The host's table (src/storage/operation.hpp,
// kKinds) names the same kinds in the same order with the same groups; a test compares them.
import type { TableName } from './legacy'
import type { ChatRecord } from './records'

/**
 * What a kind acts on: the records of one table (read, write), the database as a whole
 * (control: sent alone, outside any transaction), or the legacy history's copy (migration).
 */
export type KindGroup = 'read' | 'write' | 'control' | 'migration'

interface KindTraits {
  readonly group: KindGroup
  /** Its failures are shown by the settings card, not by the storage banner. */
  readonly quiet?: true
}

export const kStorageKinds = {
  get: { group: 'read' },
  put: { group: 'write' },
  add: { group: 'write' },
  bulk_add: { group: 'write' },
  list: { group: 'read' },
  clear: { group: 'write' },
  delete: { group: 'write' },
  delete_session: { group: 'write' },
  info: { group: 'control' },
  flush: { group: 'control' },
  backup: { group: 'control', quiet: true },
  move: { group: 'control', quiet: true },
  open_directory: { group: 'control', quiet: true },
  migration_status: { group: 'migration' },
  migration_reset: { group: 'migration' },
  migration_chunk: { group: 'migration' },
  migration_finish: { group: 'migration' },
} as const satisfies Record<string, KindTraits>

export type StorageKind = keyof typeof kStorageKinds

function kindsWhere(test: (traits: KindTraits) => boolean): ReadonlySet<StorageKind> {
  const entries = Object.entries(kStorageKinds) as [StorageKind, KindTraits][]
  return new Set(entries.filter(([, traits]) => test(traits)).map(([kind]) => kind))
}

/** Kinds that travel alone. */
export const kControlKinds = kindsWhere((traits) => traits.group === 'control')
/** Kinds whose failures the settings card reports itself. */
export const kQuietKinds = kindsWhere((traits) => traits.quiet === true)
/** Kinds that change the chat records: a batch of these stored whole shows that saving works. */
export const kWriteKinds = kindsWhere((traits) => traits.group === 'write')

/** A record as the page hands it over: an object, or (in a list) its JSON text. */
type RecordText = ChatRecord | string

/** The members of each kind's operation besides "kind". */
export interface OperationMembers {
  get: { table: TableName; id: string }
  put: { table: TableName; record: ChatRecord }
  add: { table: TableName; record: ChatRecord }
  bulk_add: { table: TableName; records: RecordText[] }
  list: { table: TableName; session?: string; reverse?: boolean }
  clear: { table: TableName }
  delete: { table: TableName; id: string }
  delete_session: { table: 'chat'; session: string }
  info: object
  flush: object
  backup: { path: string }
  move: { directory: string }
  open_directory: object
  migration_status: { source: string }
  migration_reset: { source: string }
  migration_chunk: { source: string; table: TableName; records: RecordText[] }
  migration_finish: { source: string; session: number; chat: number }
}

/** One operation of the storage language; its kind decides its members. */
export type StorageOperation = { [K in StorageKind]: { kind: K } & OperationMembers[K] }[StorageKind]

/** True for the kinds that travel alone. */
export function isControl(kind: StorageKind): boolean {
  return kControlKinds.has(kind)
}
