import axios, {
  AxiosError,
  AxiosHeaders,
  CanceledError,
  type AxiosAdapter,
  type AxiosResponse,
  type InternalAxiosRequestConfig,
} from 'axios'
import { httpFetch } from './http'

export const kAdapterCancelled = '请求已取消'
const kMaxTimer = 2147483647

function plainHeaders(config: InternalAxiosRequestConfig, dropContentType: boolean): Record<string, string> {
  const out: Record<string, string> = {}
  const source = AxiosHeaders.from(config.headers as never).toJSON() as Record<string, unknown>
  for (const [name, value] of Object.entries(source)) {
    if (value === undefined || value === null || value === false) continue
    if (dropContentType && name.toLowerCase() === 'content-type') continue
    out[name] = Array.isArray(value) ? value.join(', ') : String(value)
  }
  return out
}

function rebuildFormData(data: FormData): FormData {
  const out = new FormData()
  data.forEach((value, name) => {
    if (typeof value === 'string') out.append(name, value)
    else out.append(name, value, encodeURIComponent(value.name))
  })
  return out
}

async function readWithProgress(response: Response, config: InternalAxiosRequestConfig): Promise<string> {
  const onProgress = config.onDownloadProgress!
  const lengthHeader = response.headers.get('content-length')
  const total = lengthHeader !== null && lengthHeader !== '' && Number.isFinite(Number(lengthHeader)) ? Number(lengthHeader) : undefined
  const decoder = new TextDecoder()
  const reader = response.body!.getReader()
  let loaded = 0
  let text = ''
  const report = () =>
    onProgress({
      loaded,
      total,
      lengthComputable: total !== undefined,
      event: { target: { responseText: text } },
    } as never)
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    loaded += value.byteLength
    text += decoder.decode(value, { stream: true })
    report()
  }
  text += decoder.decode()
  report()
  return text
}

async function responseData(response: Response, config: InternalAxiosRequestConfig): Promise<unknown> {
  switch (config.responseType) {
    case 'blob':
      return response.blob()
    case 'arraybuffer':
      return response.arrayBuffer()
    case 'stream':
      return response.body
    default:
      if (config.onDownloadProgress && response.body) return readWithProgress(response, config)
      return response.text()
  }
}

/**
 * Request adapter of the page's HTTP client in desktop mode: sends the request through
 * `httpFetch`. A time-out rejects with the client's "timeout of <n>ms exceeded"
 * (ECONNABORTED), an abort with its cancellation error "请求已取消", a status that
 * `validateStatus` refuses with "Request failed with status code <n>".
 */
export const pluginAdapter: AxiosAdapter = async (config: InternalAxiosRequestConfig): Promise<AxiosResponse> => {
  const controller = new AbortController()
  const abort = () => controller.abort()
  const signal = config.signal as AbortSignal | undefined
  if (signal?.aborted) controller.abort()
  signal?.addEventListener?.('abort', abort)
  const token = config.cancelToken
  if (token?.reason) controller.abort()
  token?.subscribe(abort)

  let timedOut = false
  let timer: ReturnType<typeof setTimeout> | undefined
  const timeout = config.timeout
  if (timeout && timeout > 0 && timeout <= kMaxTimer) {
    timer = setTimeout(() => {
      timedOut = true
      controller.abort()
    }, timeout)
  }

  const isForm = typeof FormData !== 'undefined' && config.data instanceof FormData
  const headers = plainHeaders(config, isForm)
  const method = (config.method ?? 'get').toUpperCase()
  const hasBody = method !== 'GET' && method !== 'HEAD'
  const body = !hasBody ? undefined : isForm ? rebuildFormData(config.data as FormData) : (config.data as BodyInit | undefined)

  let result: AxiosResponse
  try {
    const response = await httpFetch(axios.getUri(config), { method, headers, signal: controller.signal, body })
    const data = await responseData(response, config)
    result = {
      data,
      status: response.status,
      statusText: response.statusText,
      headers: AxiosHeaders.from(Object.fromEntries(response.headers.entries())),
      config,
      request: response,
    }
  } catch (error) {
    if (timedOut) {
      throw new AxiosError(`timeout of ${timeout}ms exceeded`, AxiosError.ECONNABORTED, config)
    }
    if (controller.signal.aborted) throw new CanceledError(kAdapterCancelled, config)
    throw error
  } finally {
    if (timer !== undefined) clearTimeout(timer)
    signal?.removeEventListener?.('abort', abort)
    token?.unsubscribe(abort)
  }

  const validate = config.validateStatus
  if (validate && !validate(result.status)) {
    throw new AxiosError(
      `Request failed with status code ${result.status}`,
      result.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST,
      config,
      result.request,
      result,
    )
  }
  return result
}
