// A second project panel of the same page: boots the project named in its query and tells the
// top window how that went.
import { ProjectRuntime } from '../../../src/runtime'
import { setLanguage } from '../../../src/shared/appSetting'

setLanguage('zh-CN')
const query = new URLSearchParams(location.search)
ProjectRuntime.boot(query.get('project') ?? '', query.get('title') ?? '').then(
  (runtime) => parent.postMessage({ frame: query.get('id'), session: runtime.session }, '*'),
  (error: unknown) => parent.postMessage({ frame: query.get('id'), error: (error as { message?: string }).message ?? String(error) }, '*'),
)
