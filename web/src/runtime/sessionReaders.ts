// Extra connections that read one runtime session's files beside the page's own connection.
// The bridge answers the requests of one connection strictly one after another, so a copy of a
// whole folder reads its files over several connections at once, each joined to the same
// runtime session under a session id of its own. A reader that cannot open is not used, and one
// whose read fails leaves that file (and its later files) to the page's own connection, which
// then gives the file's own answer.

import { bytesFromAnswer } from './encoding'
import { Method, type BridgeCaller } from '../bridge/methods'
import { RuntimeAction, type BootRequest } from '../bridge/runtimeActions'

/** A connection of its own to the bridge, as the page's bridge client makes one. */
export interface ReaderConnection extends BridgeCaller {
  connect(): Promise<void>
  disconnect(): void
}

export interface ReaderBoot {
  project: string
  title: string
  agentSession?: string
}

export interface SessionReader {
  /** The file's bytes; fails once the reader is out of use. */
  read(path: string): Promise<Uint8Array>
  /** False once a read failed: the reader takes no more files. */
  readonly usable: boolean
  /** Ends the reader's connection, and with it its session id on the host. */
  close(): void
}

/** Joining an open session takes no user step; a boot slower than this means something waits. */
export const kReaderBootTimeoutMs = 10_000
export const kReaderReadTimeoutMs = 30_000

class Reader implements SessionReader {
  usable = true

  constructor(
    private readonly connection: ReaderConnection,
    private readonly session: string,
  ) {}

  async read(path: string): Promise<Uint8Array> {
    if (!this.usable) throw new Error('reader closed')
    try {
      const answer = await this.connection.call(Method.runtime, { action: RuntimeAction.read, data: { path, session: this.session } }, kReaderReadTimeoutMs, undefined, {
        byteList: true,
      })
      return bytesFromAnswer(answer)
    } catch (error) {
      this.usable = false
      throw error
    }
  }

  close(): void {
    this.usable = false
    this.connection.disconnect()
  }
}

async function openReader(connection: ReaderConnection, boot: ReaderBoot, session: string): Promise<SessionReader | null> {
  try {
    await connection.connect()
    const data: BootRequest & { session: string } = { project: boot.project, title: boot.title, includeEnvironment: false, session }
    if (boot.agentSession !== undefined) data.agentSession = boot.agentSession
    const answer = await connection.call(Method.runtime, { action: RuntimeAction.boot, data }, kReaderBootTimeoutMs)
    // Only a session that is already open is joined: a reader never starts one of its own.
    if ((answer as { shared?: unknown } | null)?.shared !== true) throw new Error('no open session to join')
    return new Reader(connection, session)
  } catch {
    connection.disconnect()
    return null
  }
}

/**
 * Starts opening `count` readers of the session that `boot` opened: one promise each, which
 * answers the reader, or null when it could not open (its connection is then closed).
 */
export function openSessionReaders(
  count: number,
  boot: ReaderBoot,
  connect: () => ReaderConnection,
  randomId: () => string,
): Array<Promise<SessionReader | null>> {
  return Array.from({ length: count }, () => openReader(connect(), boot, randomId()))
}
