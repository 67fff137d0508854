// The configuration form of an MCP server, read from the server's config_schema (a list of
// form items, {form_items}, a JSON schema with properties, or a plain object of items), and the
// built-in form of the SSH server.
import { isPlainObject, McpError } from './mcpConfig'

export type FieldType = 'select' | 'password' | 'number' | 'boolean' | 'json' | 'textarea' | 'text'

export interface FieldOption {
  label: string
  value: unknown
}

export interface ConfigField {
  name: string
  type: FieldType
  title: string
  required: boolean
  placeholder?: string
  tips?: string
  rows?: number
  default?: unknown
  multiple: boolean
  minimum?: number
  maximum?: number
  options?: FieldOption[]
  /** Shown only while the named field holds one of the values. */
  visibleWhen?: { field: string; values: unknown[] }
  variant?: string
  /** JSON fields: an object of non-blank texts with at least this many members. */
  minProperties?: number
  stringValues?: boolean
}

export const kBadSchema = '配置表单必须是有效的 JSON 对象或数组'
export const kBadItem = '配置项必须包含有效的名称和类型'
export const kBadName = '配置项名称不能为空或重复'
export const kRequired = '此项为必填项'
export const kOutOfRange = '请输入有效范围内的数字'
export const kBadOption = '请选择有效的选项'
export const kNeedStringObject = '请输入非空的字符串键值对象'
export const kBadJson = '请输入有效的 JSON 配置'

const kReserved = new Set(['__proto__', 'constructor', 'prototype'])

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

function optionsOf(item: Record<string, unknown>): FieldOption[] | undefined {
  const list = Array.isArray(item.options) ? item.options : Array.isArray(item.enum) ? item.enum : undefined
  if (!list) return undefined
  return list.map((option) =>
    isPlainObject(option)
      ? { label: String(option.label ?? option.title ?? option.value ?? ''), value: option.value }
      : { label: String(option), value: option },
  )
}

function fieldType(item: Record<string, unknown>, options: FieldOption[] | undefined): FieldType {
  const type = item.type
  if (options) return 'select'
  if (item.format === 'password' || item.writeOnly === true || type === 'password') return 'password'
  if (type === 'number' || type === 'integer') return 'number'
  if (type === 'boolean' || type === 'switch' || type === 'checkbox') return 'boolean'
  if (type === 'object' || type === 'array' || type === 'json') return 'json'
  if (type === 'textarea') return 'textarea'
  return 'text'
}

function fieldOf(item: unknown, required: boolean | undefined): ConfigField {
  if (!isPlainObject(item) || typeof item.name !== 'string' || typeof item.type !== 'string' && item.type !== undefined) {
    throw new McpError(kBadItem)
  }
  if (item.type === undefined && !Array.isArray(item.options) && !Array.isArray(item.enum)) throw new McpError(kBadItem)
  const options = optionsOf(item)
  const type = fieldType(item, options)
  const field: ConfigField = {
    name: item.name,
    type,
    title: text(item.title) ?? text(item.label) ?? item.name,
    required: required ?? item.required === true,
    multiple: item.type === 'array' || item.multiple === true,
  }
  if (options) field.options = options
  const placeholder = text(item.placeholder)
  if (placeholder !== undefined) field.placeholder = placeholder
  const tips = text(item.tips) ?? text(item.description)
  if (tips !== undefined) field.tips = tips
  if (finite(item.rows) !== undefined) field.rows = item.rows as number
  if ('default' in item) field.default = item.default
  if (finite(item.minimum) !== undefined) field.minimum = item.minimum as number
  if (finite(item.maximum) !== undefined) field.maximum = item.maximum as number
  if (finite(item.minProperties) !== undefined) field.minProperties = item.minProperties as number
  if (isPlainObject(item.additionalProperties) && item.additionalProperties.type === 'string') field.stringValues = true
  if (isPlainObject(item.visibleWhen) && typeof item.visibleWhen.field === 'string' && Array.isArray(item.visibleWhen.values)) {
    field.visibleWhen = { field: item.visibleWhen.field, values: item.visibleWhen.values }
  }
  const variant = text(item.variant)
  if (variant !== undefined) field.variant = variant
  return field
}

/** The form fields a config_schema describes. */
export function configFields(schema: unknown): ConfigField[] {
  if (schema === undefined || schema === null) return []
  let items: Array<[unknown, boolean | undefined]>
  if (Array.isArray(schema)) items = schema.map((item) => [item, undefined])
  else if (isPlainObject(schema)) {
    if (Array.isArray(schema.form_items)) return configFields(schema.form_items)
    if (isPlainObject(schema.properties)) {
      const required = new Set(Array.isArray(schema.required) ? schema.required : [])
      items = Object.entries(schema.properties).map(([name, item]) => [isPlainObject(item) ? { ...item, name } : item, required.has(name)])
    } else if (schema.type === 'object' || Object.keys(schema).length === 0) {
      return []
    } else {
      items = Object.entries(schema).map(([name, item]) => [isPlainObject(item) ? { name, ...item } : item, undefined])
    }
  } else throw new McpError(kBadSchema)
  const seen = new Set<string>()
  return items.map(([item, required]) => {
    if (isPlainObject(item) && typeof item.name === 'string') {
      const name = item.name
      if (name.trim() === '' || seen.has(name) || kReserved.has(name)) throw new McpError(kBadName)
      seen.add(name)
    }
    return fieldOf(item, required)
  })
}

function emptyValue(field: ConfigField): unknown {
  if (field.multiple) return []
  if (field.type === 'number') return null
  if (field.type === 'boolean') return false
  return ''
}

/** The form's starting values: the stored value, else the default, else an empty value. */
export function configDefaults(fields: readonly ConfigField[], values: Record<string, unknown> = {}): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const field of fields) {
    if (Object.hasOwn(values, field.name) && values[field.name] !== undefined) out[field.name] = values[field.name]
    else if (field.default !== undefined) out[field.name] = field.default
    else out[field.name] = emptyValue(field)
  }
  return out
}

export function fieldVisible(field: ConfigField, values: Record<string, unknown>): boolean {
  if (!field.visibleWhen) return true
  return field.visibleWhen.values.includes(values[field.visibleWhen.field])
}

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === 'string' && value.trim() === '') || (Array.isArray(value) && value.length === 0)
}

function parseJsonValue(value: unknown): { ok: boolean; value?: unknown } {
  if (typeof value !== 'string') return { ok: true, value }
  try {
    return { ok: true, value: JSON.parse(value) }
  } catch {
    return { ok: false }
  }
}

/** The validation text of every visible field that fails, by field name. */
export function configErrors(fields: readonly ConfigField[], values: Record<string, unknown>): Record<string, string> {
  const errors: Record<string, string> = {}
  for (const field of fields) {
    if (!fieldVisible(field, values)) continue
    const value = values[field.name]
    if (isEmpty(value)) {
      if (field.required) errors[field.name] = kRequired
      continue
    }
    if (field.type === 'number') {
      const number = typeof value === 'number' ? value : Number(value)
      if (!Number.isFinite(number) || (field.minimum !== undefined && number < field.minimum) || (field.maximum !== undefined && number > field.maximum)) {
        errors[field.name] = kOutOfRange
      }
    } else if (field.type === 'select') {
      const chosen = Array.isArray(value) ? value : [value]
      if (chosen.some((entry) => !(field.options ?? []).some((option) => option.value === entry))) errors[field.name] = kBadOption
    } else if (field.type === 'json') {
      const parsed = parseJsonValue(value)
      if (!parsed.ok) errors[field.name] = kBadJson
      else if (field.stringValues || field.minProperties !== undefined) {
        const object = parsed.value
        const good =
          isPlainObject(object) &&
          Object.keys(object).length >= (field.minProperties ?? 0) &&
          (!field.stringValues || Object.values(object).every((entry) => typeof entry === 'string' && entry.trim() !== ''))
        if (!good) errors[field.name] = kNeedStringObject
      }
    }
  }
  return errors
}

/** The values to store: numbers as numbers, JSON fields parsed, hidden fields left out. */
export function configOutput(fields: readonly ConfigField[], values: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const field of fields) {
    if (!fieldVisible(field, values)) continue
    const value = values[field.name]
    if (field.type === 'number') out[field.name] = isEmpty(value) ? null : Number(value)
    else if (field.type === 'json') out[field.name] = isEmpty(value) ? null : parseJsonValue(value).value
    else out[field.name] = value
  }
  return out
}

/** The built-in form of the SSH server. */
export function sshFields(): ConfigField[] {
  const secret: ConfigField['visibleWhen'] = { field: 'auth_type', values: ['password', 'key_pair'] }
  return [
    { name: 'connection', type: 'text', title: '服务器连接', required: true, placeholder: '例如：root@server:22', multiple: false },
    {
      name: 'auth_type',
      type: 'select',
      title: '密码配置',
      required: true,
      default: 'password',
      multiple: false,
      options: [
        { label: 'Password', value: 'password' },
        { label: 'Key pair OpenSSH or PuTTY', value: 'key_pair' },
        { label: 'OpenSSH config and authentication agent', value: 'agent' },
      ],
    },
    { name: 'auth', type: 'textarea', title: '认证信息', required: true, multiple: false, visibleWhen: secret, variant: 'ssh-auth' },
    { name: 'dangerousCommands', type: 'textarea', title: '禁止高危命令', required: false, multiple: false, tips: '每行一个命令，或用逗号分隔' },
  ]
}

/** The form of a server: the built-in SSH form for the SSH launcher, else its schema's. */
export function serverFields(record: { command?: unknown; config_schema?: unknown }): ConfigField[] {
  if (typeof record.command === 'string' && record.command.includes('local-mcp/ssh')) return sshFields()
  return configFields(record.config_schema)
}

/** The SSH auth field shows a password input for "password" and a key text area for "key_pair". */
export function sshAuthInput(authType: unknown): { type: 'password' | 'textarea'; placeholder: string } {
  return authType === 'key_pair'
    ? { type: 'textarea', placeholder: '粘贴 OpenSSH 或 PuTTY 私钥内容' }
    : { type: 'password', placeholder: '输入 SSH 密码' }
}
