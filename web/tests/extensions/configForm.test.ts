import { describe, expect, it } from 'vitest'
import {
  configDefaults,
  configErrors,
  configFields,
  configOutput,
  serverFields,
  sshAuthInput,
} from '../../src/extensions/configForm'
import { failure } from '../support/failure'

describe('configFields', () => {
  it.each([
    ['absent', undefined, []],
    ['empty object', {}, []],
    ['object type without properties', { type: 'object' }, []],
  ])('%s gives no fields', (_name, schema, fields) => {
    expect(configFields(schema)).toEqual(fields)
  })

  it.each([
    [{ name: 'a', type: 'string', options: ['x', 'y'] }, 'select'],
    [{ name: 'a', type: 'string', options: [{ label: 'X', value: 1 }] }, 'select'],
    [{ name: 'a', type: 'string', enum: ['x'] }, 'select'],
    [{ name: 'a', type: 'string', format: 'password' }, 'password'],
    [{ name: 'a', type: 'string', writeOnly: true }, 'password'],
    [{ name: 'a', type: 'password' }, 'password'],
    [{ name: 'a', type: 'number' }, 'number'],
    [{ name: 'a', type: 'integer' }, 'number'],
    [{ name: 'a', type: 'boolean' }, 'boolean'],
    [{ name: 'a', type: 'switch' }, 'boolean'],
    [{ name: 'a', type: 'checkbox' }, 'boolean'],
    [{ name: 'a', type: 'object' }, 'json'],
    [{ name: 'a', type: 'array' }, 'json'],
    [{ name: 'a', type: 'json' }, 'json'],
    [{ name: 'a', type: 'textarea' }, 'textarea'],
    [{ name: 'a', type: 'string' }, 'text'],
  ])('type of %j is %s', (item, type) => {
    expect(configFields([item])[0]!.type).toBe(type)
  })

  it('reads the schema shapes with titles, tips and required', () => {
    expect(configFields({ form_items: [{ name: 'k', type: 'string', label: 'Key', tips: 'T', required: true }] })).toMatchObject([
      { name: 'k', title: 'Key', tips: 'T', required: true },
    ])
    expect(
      configFields({ type: 'object', properties: { a: { type: 'string', description: 'D' }, b: { type: 'integer', minimum: 1 } }, required: ['b'] }),
    ).toMatchObject([
      { name: 'a', title: 'a', tips: 'D', required: false },
      { name: 'b', type: 'number', required: true, minimum: 1 },
    ])
    expect(configFields({ token: { type: 'string', title: 'Token' } })).toMatchObject([{ name: 'token', title: 'Token', type: 'text' }])
    expect(configFields([{ name: 'tags', type: 'array' }])[0]!.multiple).toBe(true)
  })

  it.each([
    ['"text"', '配置表单必须是有效的 JSON 对象或数组'],
    ['3', '配置表单必须是有效的 JSON 对象或数组'],
    ['[1]', '配置项必须包含有效的名称和类型'],
    ['[{"name":"a"}]', '配置项必须包含有效的名称和类型'],
    ['[{"type":"string"}]', '配置项必须包含有效的名称和类型'],
    ['[{"name":" ","type":"string"}]', '配置项名称不能为空或重复'],
    ['[{"name":"a","type":"string"},{"name":"a","type":"number"}]', '配置项名称不能为空或重复'],
    ['[{"name":"__proto__","type":"string"}]', '配置项名称不能为空或重复'],
    ['[{"name":"constructor","type":"string"}]', '配置项名称不能为空或重复'],
    ['{"prototype":{"type":"string"}}', '配置项名称不能为空或重复'],
  ])('refuses %s', (schema, message) => {
    expect(failure(() => configFields(JSON.parse(schema)))).toBe(message)
  })
})

describe('configDefaults', () => {
  const fields = configFields([
    { name: 'text', type: 'string' },
    { name: 'count', type: 'number' },
    { name: 'on', type: 'boolean' },
    { name: 'tags', type: 'array' },
    { name: 'region', type: 'string', default: 'eu' },
  ])
  it('fills stored values, then defaults, then empty values', () => {
    expect(configDefaults(fields)).toEqual({ text: '', count: null, on: false, tags: [], region: 'eu' })
    expect(configDefaults(fields, { text: 'x', region: 'us', on: true })).toEqual({ text: 'x', count: null, on: true, tags: [], region: 'us' })
  })
})

describe('configErrors and configOutput', () => {
  const fields = configFields([
    { name: 'name', type: 'string', required: true },
    { name: 'port', type: 'integer', minimum: 1, maximum: 65535 },
    { name: 'mode', type: 'string', options: ['a', 'b'] },
    { name: 'headers', type: 'object', additionalProperties: { type: 'string' }, minProperties: 1 },
    { name: 'extra', type: 'json' },
  ])
  it.each([
    [{ name: '' }, { name: '此项为必填项' }],
    [{ name: 'x', port: 0 }, { port: '请输入有效范围内的数字' }],
    [{ name: 'x', port: 'abc' }, { port: '请输入有效范围内的数字' }],
    [{ name: 'x', port: 70000 }, { port: '请输入有效范围内的数字' }],
    [{ name: 'x', mode: 'c' }, { mode: '请选择有效的选项' }],
    [{ name: 'x', headers: '{}' }, { headers: '请输入非空的字符串键值对象' }],
    [{ name: 'x', headers: '{"A":" "}' }, { headers: '请输入非空的字符串键值对象' }],
    [{ name: 'x', headers: '{"A":1}' }, { headers: '请输入非空的字符串键值对象' }],
    [{ name: 'x', extra: '{' }, { extra: '请输入有效的 JSON 配置' }],
    [{ name: 'x', port: 22, mode: 'a', headers: '{"A":"b"}', extra: '[1]' }, {}],
  ])('%j', (values, errors) => {
    expect(configErrors(fields, values)).toEqual(errors)
  })

  it('returns numbers and parsed JSON', () => {
    expect(configOutput(fields, { name: 'x', port: '22', mode: 'a', headers: '{"A":"b"}', extra: '' })).toEqual({
      name: 'x',
      port: 22,
      mode: 'a',
      headers: { A: 'b' },
      extra: null,
    })
  })
})

describe('the SSH form', () => {
  const fields = serverFields({ command: 'npx -y @example/local-mcp/ssh' })
  it('has its four fields', () => {
    expect(fields.map((field) => [field.name, field.title, field.type, field.required])).toEqual([
      ['connection', '服务器连接', 'text', true],
      ['auth_type', '密码配置', 'select', true],
      ['auth', '认证信息', 'textarea', true],
      ['dangerousCommands', '禁止高危命令', 'textarea', false],
    ])
    expect(fields[0]!.placeholder).toBe('例如：root@server:22')
    expect(fields[1]!.options!.map((option) => option.value)).toEqual(['password', 'key_pair', 'agent'])
    expect(configDefaults(fields).auth_type).toBe('password')
  })
  it.each([
    ['password', { auth: '此项为必填项' }, 'password', '输入 SSH 密码'],
    ['key_pair', { auth: '此项为必填项' }, 'textarea', '粘贴 OpenSSH 或 PuTTY 私钥内容'],
    ['agent', {}, 'password', '输入 SSH 密码'],
  ])('auth type %s', (authType, errors, input, placeholder) => {
    expect(configErrors(fields, { connection: 'root@h:22', auth_type: authType, auth: '' })).toEqual(errors)
    expect(sshAuthInput(authType)).toEqual({ type: input, placeholder })
  })
  it('leaves the hidden secret out of the output', () => {
    expect(configOutput(fields, { connection: 'c', auth_type: 'agent', auth: 'old', dangerousCommands: 'rm' })).toEqual({
      connection: 'c',
      auth_type: 'agent',
      dangerousCommands: 'rm',
    })
  })
})
