// Browser globals the page's code takes for granted that Node.js 18, on which the suites also
// run (Debian 12), does not define: File (global from Node.js 20) and the Web Crypto object
// (global from Node.js 19). Where the runtime or the test environment has them, they stay.
import { File as NodeFile } from 'node:buffer'
import { webcrypto } from 'node:crypto'

if (typeof globalThis.File === 'undefined') globalThis.File = NodeFile as unknown as typeof File
if (typeof globalThis.crypto === 'undefined') globalThis.crypto = webcrypto as unknown as Crypto
