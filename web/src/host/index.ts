// The host layer as an entry of its own ("assets/host.js"): scripts evaluated in the window get
// the page's own module instances of the desktop functions.
// The English tables of the texts this entry shows (the page registers them all itself).
import './english'
import '../components/english'
export { callNative, useNativeApi } from './native'
export { captureScreenStream } from './screenCapture'
export { captureUserMedia, mapMediaError } from './media'
export { isDesktop } from './detect'
