// Every suite runs with the page's English tables registered, as main.ts registers them before
// the page mounts.
import '../../src/english'
