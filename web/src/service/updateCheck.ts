// The version check when the application mounts: the client's identity, the start event of
// the usage statistics, and the newest version's offer.
import { computed, ref, type Ref } from 'vue'
import { serviceRequest } from './client'
import { useNativeApi, type ClientInfo, type NativeApiObject } from '../host/native'
import type { UpdateFlow, VersionAnswer } from '../host/update'

const client: Ref<ClientInfo | undefined> = ref()
const newest: Ref<{ version?: string; compare?: unknown } | undefined> = ref()

/** The client's platform, version and architecture once `checkForUpdate` knows them (the settings row "版本"). */
export const clientInfo = computed(() => client.value)
/** The newest version the service named to `checkForUpdate`. */
export const nextVersion = computed(() => newest.value)

export type ServiceCall = <T>(method: 'GET' | 'POST', path: string, data?: unknown) => Promise<T>

/** Sends a usage-statistics event; the device id goes with it. Failures are only logged. */
export async function reportStatistics(
  event: string,
  data: Record<string, unknown>,
  native: Pick<NativeApiObject, 'getDeviceId'> = useNativeApi(),
  request: ServiceCall = (method, path, body) => serviceRequest(method, path, body, { auth: false }),
): Promise<void> {
  try {
    const deviceid = await native.getDeviceId()
    await request('POST', 'statistics/report', { event, data: { ...data, deviceid } })
  } catch (error) {
    console.error('statistics:', error)
  }
}

export async function checkForUpdate(
  flow: Pick<UpdateFlow, 'offer'>,
  native: Pick<NativeApiObject, 'getClientInfo' | 'getDeviceId'> = useNativeApi(),
  request: ServiceCall = (method, path, body) => serviceRequest(method, path, body, { auth: false }),
): Promise<void> {
  const info = await native.getClientInfo()
  client.value = info
  void reportStatistics('start-statistics', { remarks: `platform:${info.platform},version:${info.version}` }, native, request)
  if (info.platform.startsWith('web')) return
  const answer = await request<VersionAnswer>('POST', 'app/version/check', { platform: info.platform, version: info.version, arch: info.arch })
  newest.value = { version: answer?.version, compare: answer?.compare }
  if (answer?.upgrade === true) {
    await flow.offer(answer).catch((error: unknown) => console.error('update offer:', error))
  }
}

/** The chat-history export's file name: "chat_his_<device id>_<y>_<m>_<d>.json" (lower-cased id). */
export function chatExportFileName(deviceId: string, date: Date = new Date()): string {
  return `chat_his_${deviceId.toLowerCase()}_${date.getFullYear()}_${date.getMonth() + 1}_${date.getDate()}.json`
}
