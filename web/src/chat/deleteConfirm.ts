// Deleting a conversation asks first, as the API console does for a key: "×" asks about that
// row ("删除此会话？" with 删除 / 取消), and only 删除 deletes. One question at a time: asking
// about another row moves it there; Escape, 取消 and a change of the list drop it.
import { ref } from 'vue'

export interface DeleteConfirmOptions {
  /** Deletes the conversation; its failure is the caller's to show. */
  remove: (id: string) => Promise<void>
  /** False while the conversation cannot be deleted (its turn is running). */
  deletable?: (id: string) => boolean
}

export function useDeleteConfirm(options: DeleteConfirmOptions) {
  /** The id of the conversation being asked about, or undefined. */
  const asking = ref<string | undefined>(undefined)
  const deleting = ref(false)

  function ask(id: string): void {
    if (deleting.value || options.deletable?.(id) === false) return
    asking.value = id
  }

  function cancel(): void {
    asking.value = undefined
  }

  /** Deletes the conversation asked about; nothing happens when none is. */
  async function confirm(): Promise<void> {
    const id = asking.value
    if (id === undefined || deleting.value) return
    asking.value = undefined
    if (options.deletable?.(id) === false) return
    deleting.value = true
    try {
      await options.remove(id)
    } finally {
      deleting.value = false
    }
  }

  /** Drops the question when its conversation left the list. */
  function follow(ids: readonly string[]): void {
    if (asking.value !== undefined && !ids.includes(asking.value)) asking.value = undefined
  }

  return { asking, deleting, ask, cancel, confirm, follow }
}
