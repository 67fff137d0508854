import { describe, expect, it } from 'vitest'
import { kInvalidAnswer, readEnvelope, ServiceError, unwrapEnvelope } from '../../src/service/envelope'
import { normaliseServiceUrl } from '../../src/service/address'

describe('unwrapEnvelope', () => {
  it.each([
    [{ code: 1, msg: 'ok', data: { a: 1 } }, { a: 1 }],
    ['{"code":1,"msg":"","data":[1]}', [1]],
    [{ code: 1, data: null }, null],
  ])('success %j → data', (value, data) => {
    expect(unwrapEnvelope(value)).toEqual(data)
  })

  it.each([
    [{ code: 0, msg: '验证码错误', data: null }, '验证码错误', 0],
    [{ code: 401, msg: '请先登录' }, '请先登录', 401],
    [{ code: 8001, msg: '' }, '请求失败（8001）', 8001],
    [{ code: '1', msg: 'text code' }, kInvalidAnswer, undefined],
    ['not json', kInvalidAnswer, undefined],
    [[1, 2], kInvalidAnswer, undefined],
    [null, kInvalidAnswer, undefined],
    [{ msg: 'no code' }, kInvalidAnswer, undefined],
  ])('failure %j → %s', (value, message, code) => {
    let error: unknown
    try {
      unwrapEnvelope(value)
    } catch (caught) {
      error = caught
    }
    expect(error).toBeInstanceOf(ServiceError)
    expect((error as ServiceError).message).toBe(message)
    expect((error as ServiceError).code).toBe(code)
  })

  it('readEnvelope keeps only a numeric code and a text msg', () => {
    expect(readEnvelope({ code: 1, msg: 5, data: 'x' })).toEqual({ code: 1, msg: '', data: 'x' })
    expect(readEnvelope({ code: Number.NaN })).toBeUndefined()
  })
})

describe('normaliseServiceUrl', () => {
  it.each([
    ['http://127.0.0.1:8787/api', 'http://127.0.0.1:8787/api/'],
    [' https://tessaly.ai/api/ ', 'https://tessaly.ai/api/'],
    ['ftp://host/api', undefined],
    ['http://user:pw@host/api', undefined],
    ['http://host/api?x=1', undefined],
    ['http://host/api#x', undefined],
    ['not a url', undefined],
  ])('%j → %j', (input, expected) => {
    expect(normaliseServiceUrl(input)).toBe(expected)
  })
})
