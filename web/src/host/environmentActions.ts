// The local environment's actions as the page sees them: the action names of the IPC command
// "local_environment" (the host's command table in src/local_environment/command.cpp, sorted by
// name as there), what each reads besides "action" and what it answers. Every call of the
// command names its action from `EnvironmentAction` and is typed by `EnvironmentActionTypes`; a
// test compares the names with the host's table.
//
// Answers come from another process: where a caller reads members, the table says `unknown`
// (or optional members of unknown type) and the caller checks what it reads.

/** The action names: each is its own key. */
export const EnvironmentAction = {
  auto: 'auto',
  detect: 'detect',
  install: 'install',
  locale: 'locale',
  open: 'open',
  packages: 'packages',
  pick: 'pick',
  select: 'select',
  sources: 'sources',
  status: 'status',
} as const

export type EnvironmentActionName = (typeof EnvironmentAction)[keyof typeof EnvironmentAction]

/** The two runtimes the host manages. */
export type EnvironmentKind = 'node' | 'python'

/** Actions that read nothing besides "action". */
export type NoArguments = Record<string, never>

/** The four download sources, as the page sends them to "sources". */
export interface SourceForm {
  node: string
  python: string
  npm: string
  pypi: string
}

/** The status record of "status" (members checked by the caller). */
export interface EnvironmentStatus {
  busy?: unknown
  progress?: unknown
  sources?: unknown
  action?: unknown
  packages?: unknown
}

/** What each action reads besides "action" and what it answers. */
export interface EnvironmentActionTypes {
  /** Forgets the configured executable of `kind`, then detects: a detection record. */
  auto: { request: { kind: EnvironmentKind }; answer: unknown }
  /** A detection record. */
  detect: { request: { kind: EnvironmentKind }; answer: unknown }
  /** Starts the installation of `kind`; true once the job has started. */
  install: { request: { kind: EnvironmentKind; packages?: string[] }; answer: unknown }
  /** Stores the interface language; answers the download sources. */
  locale: { request: { locale: string }; answer: unknown }
  /** Shows the main window on the local environment screen (the bridge method's action). */
  open: { request: NoArguments; answer: unknown }
  /** Starts the installation of Python packages (the base tools without `packages`). */
  packages: { request: { kind: EnvironmentKind; packages?: string[] }; answer: unknown }
  /** The host's file dialog: the chosen path, or null when cancelled. */
  pick: { request: { kind: EnvironmentKind }; answer: unknown }
  /** Probes and stores the executable at `path`: its probe record. */
  select: { request: { kind: EnvironmentKind; path: string }; answer: unknown }
  /** Stores the download sources; answers them as stored. */
  sources: { request: { source: SourceForm }; answer: unknown }
  status: { request: NoArguments; answer: EnvironmentStatus | null }
}

export type EnvironmentArguments<A extends EnvironmentActionName> = EnvironmentActionTypes[A]['request']
export type EnvironmentAnswer<A extends EnvironmentActionName> = EnvironmentActionTypes[A]['answer']

/** The arguments of a call of `A`: optional when the action reads nothing else. */
export type EnvironmentArgumentList<A extends EnvironmentActionName> = EnvironmentArguments<A> extends NoArguments
  ? [args?: EnvironmentArguments<A>]
  : [args: EnvironmentArguments<A>]

/** The parameters of a "local_environment" command of action `A`: the action and what it reads. */
export type EnvironmentRequestOf<A extends EnvironmentActionName> = { action: A } & (EnvironmentArguments<A> extends NoArguments
  ? unknown
  : EnvironmentArguments<A>)

/** The parameters of one "local_environment" command, of any action. */
export type EnvironmentRequest = { [A in EnvironmentActionName]: EnvironmentRequestOf<A> }[EnvironmentActionName]

/** Runs a local-environment action with what it reads; rejects with the host's text. */
export type EnvironmentCall = <A extends EnvironmentActionName>(action: A, ...args: EnvironmentArgumentList<A>) => Promise<EnvironmentAnswer<A>>

/** The command's parameters for `action` with `args`: {action, ...args}. */
export function environmentRequest<A extends EnvironmentActionName>(action: A, ...args: EnvironmentArgumentList<A>): EnvironmentRequestOf<A> {
  return { action, ...args[0] } as EnvironmentRequestOf<A>
}
