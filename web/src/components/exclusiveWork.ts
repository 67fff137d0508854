// One piece of work at a time for a view's buttons, failures shown as error toasts.
import { ref, type Ref } from 'vue'
import { t } from '../i18n'
import { errorMessage } from './messages'
import { toast } from './toast'

export function showFailure(error: unknown): void {
  toast.error(t(errorMessage(error)))
}

/**
 * `busy` is true while work passed to `exclusive` runs; a call meanwhile does nothing. A
 * failure of the work shows as an error toast.
 */
export function useExclusiveWork(): { busy: Ref<boolean>; exclusive: (work: () => Promise<void>) => Promise<void> } {
  const busy = ref(false)
  async function exclusive(work: () => Promise<void>): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      await work()
    } catch (error) {
      showFailure(error)
    } finally {
      busy.value = false
    }
  }
  return { busy, exclusive }
}
