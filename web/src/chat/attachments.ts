// The composer's attachments: each file goes through the upload queue at once (signed-in users
// only) and shows its progress, its failure or "已上传"; a turn takes the uploaded ones.

import { computed, ref } from 'vue'
import { errorMessage } from '../components/messages'
import { t } from '../i18n'
import { authRecord, requestSignIn } from '../service/session'
import { uploadQueue } from '../service/uploads'

export interface Attachment {
  id: number
  name: string
  size: number
  type: string
  progress: number
  url?: string
  error?: string
}

export interface SentFile {
  name: string
  url: string
  size: number
  type: string
}

export function useAttachments() {
  const attachments = ref<Attachment[]>([])
  let nextAttachment = 1

  const uploading = computed(() => attachments.value.some((file) => file.url === undefined && file.error === undefined))

  function addAttachment(file: File): void {
    if (!authRecord.value) {
      requestSignIn('请先登录后再上传文件')
      return
    }
    const entry: Attachment = { id: nextAttachment++, name: file.name, size: file.size, type: file.type, progress: 0 }
    attachments.value.push(entry)
    const live = () => attachments.value.find((item) => item.id === entry.id)
    uploadQueue()
      .upload(file, file.name, {
        onProgress: ({ loaded, total }) => {
          const item = live()
          if (item && total) item.progress = Math.min(99, Math.floor((loaded / total) * 100))
        },
      })
      .then(
        (result) => {
          const item = live()
          if (!item) return
          item.url = result.url
          item.progress = 100
        },
        (error) => {
          const item = live()
          if (item) item.error = errorMessage(error)
        },
      )
  }

  /** The file input's change: every chosen file is added, and the input is emptied. */
  function onFiles(event: Event): void {
    const input = event.target as HTMLInputElement
    for (const file of Array.from(input.files ?? [])) addAttachment(file)
    input.value = ''
  }

  function removeAttachment(id: number): void {
    attachments.value = attachments.value.filter((item) => item.id !== id)
  }

  /** The uploaded files of the turn being sent; the list is emptied. */
  function takeUploaded(): SentFile[] {
    const files = attachments.value.filter((file) => file.url).map((file) => ({ name: file.name, url: file.url!, size: file.size, type: file.type }))
    attachments.value = []
    return files
  }

  function clear(): void {
    attachments.value = []
  }

  function attachmentLabel(file: Attachment): string {
    if (file.error) return t(file.error)
    if (file.url) return t('已上传')
    return `${file.progress}%`
  }

  return { attachments, uploading, addAttachment, onFiles, removeAttachment, takeUploaded, clear, attachmentLabel }
}
