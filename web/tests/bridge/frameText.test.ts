import { describe, expect, it } from 'vitest'
import { helloFrame, readFrame, requestFrame, type IncomingFrame } from '../../src/bridge/frames'
import { Method } from '../../src/bridge/methods'

describe('the frames the page writes', () => {
  it('says hello with the protocol version and sends {} for a call without parameters', () => {
    expect(JSON.parse(helloFrame())).toEqual({ type: 'hello', version: 1 })
    expect(JSON.parse(requestFrame('r1', Method.ping, undefined))).toEqual({ id: 'r1', method: 'ping', params: {} })
    expect(JSON.parse(requestFrame('r2', Method.skillRemove, { skill_id: 's' }))).toEqual({ id: 'r2', method: 'skill_remove', params: { skill_id: 's' } })
  })
})

describe('the frames the page reads', () => {
  // [text as the bridge sends it, the frame the page reads, or null for a frame it drops]
  const cases: Array<[string, IncomingFrame | null]> = [
    ['{"type":"ready","version":1}', { type: 'ready' }],
    ['{"type":"rejected","error":"too old"}', { type: 'rejected', error: 'too old' }],
    ['{"type":"rejected","error":""}', { type: 'rejected' }],
    ['{"type":"rejected","error":7}', { type: 'rejected' }],
    ['{"type":"event","session":"s1","event":{"n":1}}', { type: 'event', session: 's1', event: { n: 1 } }],
    ['{"type":"event","session":"s1"}', { type: 'event', session: 's1', event: undefined }],
    ['{"type":"event","session":5,"event":1}', null],
    // An event frame is never taken for a reply, whatever else it carries.
    ['{"type":"event","id":"r1","result":1}', null],
    ['{"id":"r1","result":{"a":1}}', { type: 'reply', id: 'r1', result: { a: 1 } }],
    ['{"id":"r1"}', { type: 'reply', id: 'r1', result: undefined }],
    ['{"id":"r1","error":"","result":7}', { type: 'reply', id: 'r1', result: 7 }],
    ['{"id":"r1","error":"full","errorCode":"QUEUE_FULL"}', { type: 'reply', id: 'r1', result: undefined, error: 'full', errorCode: 'QUEUE_FULL' }],
    ['{"id":"r1","error":"bad","errorCode":3}', { type: 'reply', id: 'r1', result: undefined, error: 'bad' }],
    ['{"id":1,"result":1}', null],
    ['{"result":"no id"}', null],
    ['[1,2]', null],
    ['null', null],
    ['"text"', null],
    ['not json', null],
  ]

  it.each(cases)('reads %s', (text, expected) => {
    expect(readFrame(text)).toStrictEqual(expected)
  })
})
