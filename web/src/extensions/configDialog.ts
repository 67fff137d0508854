// The one configuration dialog of the MCP screens: `requestMcpConfiguration` opens it and
// resolves the entered values, or null when the user cancels. McpConfigDialog renders it.
import { computed, shallowRef } from 'vue'
import { errorMessage } from '../components/messages'
import { configDefaults, configErrors, configOutput, type ConfigField } from './configForm'

export type ConfigVerifier = (values: Record<string, unknown>) => Promise<void>

export interface ConfigurationRequest {
  title: string
  fields: ConfigField[]
  values: Record<string, unknown>
  verify?: ConfigVerifier
  /** Checks and, when every field is valid and `verify` passes, resolves with the output values. */
  submit(values: Record<string, unknown>): Promise<{ errors?: Record<string, string>; failure?: string }>
  cancel(): void
}

const pending = shallowRef<ConfigurationRequest | undefined>()

/** The dialog's request while it shows; `submit` and `cancel` of the request end it. */
export const configurationRequest = computed(() => pending.value)

export function requestMcpConfiguration(
  title: string,
  fields: ConfigField[],
  values: Record<string, unknown> = {},
  verify?: ConfigVerifier,
): Promise<Record<string, unknown> | null> {
  pending.value?.cancel()
  return new Promise((resolve) => {
    const request: ConfigurationRequest = {
      title,
      fields,
      values: configDefaults(fields, values),
      verify,
      async submit(entered) {
        const errors = configErrors(fields, entered)
        if (Object.keys(errors).length > 0) return { errors }
        const output = configOutput(fields, entered)
        if (verify) {
          try {
            await verify(output)
          } catch (error) {
            return { failure: errorMessage(error) }
          }
        }
        if (pending.value === request) pending.value = undefined
        resolve(output)
        return {}
      },
      cancel() {
        if (pending.value === request) pending.value = undefined
        resolve(null)
      },
    }
    pending.value = request
  })
}
