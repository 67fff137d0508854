// One end-to-end run: named steps reported as TAP lines, clean-ups in reverse order, a skip
// (status 0) when something the run needs is missing, status 1 on any failure.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export class Run {
  constructor(name) {
    this.name = name
    this.failed = false
    this.cleanups = []
    this.scratch = mkdtempSync(join(tmpdir(), `qvx-${name.replace(/\W+/g, '-')}-`))
  }

  skip(reason) {
    console.log(`skip - ${this.name}: ${reason}`)
    rmSync(this.scratch, { recursive: true, force: true })
    process.exit(0)
  }

  /** Runs `cleanup` when the run ends, before the clean-ups added earlier. */
  defer(cleanup) {
    this.cleanups.push(cleanup)
  }

  /** Reports step `name` as skipped, for `reason`, without running it. */
  skipStep(name, reason) {
    console.log(`ok - ${name} # SKIP ${reason}`)
  }

  async step(name, body) {
    try {
      await body()
      console.log(`ok - ${name}`)
    } catch (error) {
      this.failed = true
      console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
      throw error
    }
  }

  /** Runs `body(run)`, then the clean-ups, and ends the process with the run's status. */
  async main(body) {
    try {
      await body(this)
    } catch (error) {
      if (!this.failed) {
        this.failed = true
        console.log(`not ok - ${this.name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
      }
    } finally {
      for (const cleanup of this.cleanups.reverse()) {
        try {
          await cleanup()
        } catch (error) {
          console.log(`# clean-up: ${error}`)
        }
      }
      rmSync(this.scratch, { recursive: true, force: true })
    }
    process.exit(this.failed ? 1 : 0)
  }
}
