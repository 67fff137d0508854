import { describe, expect, it } from 'vitest'
import { completeBlocks, decodeEntities, scanBlocks, type ReplySegment } from '../../src/runtime/blocks'

const text = (t: string): ReplySegment => ({ kind: 'text', text: t })
const block = (tag: string, content: string, complete = true, attributes: Record<string, string> = {}): ReplySegment =>
  ({ kind: 'block', tag, attributes, content, complete }) as ReplySegment

describe('scanBlocks', () => {
  const cases: Array<[string, string, ReplySegment[]]> = [
    ['plain text', 'hello\nworld', [text('hello\nworld')]],
    ['one think block between text', 'a\n<ai-think>\nidea\n</ai-think>\nb', [text('a\n'), block('ai-think', 'idea'), text('\nb')]],
    ['one leading and one trailing line feed removed only', '<ai-think>\n\nx\n\n</ai-think>', [block('ai-think', '\nx\n')]],
    ['closing tag on the opening line', '<ai-think>short</ai-think> tail', [block('ai-think', 'short'), text(' tail')]],
    ['up to three spaces before the tag', '   <ai-think>\nx\n</ai-think>', [block('ai-think', 'x')]],
    ['four spaces are not a block', '    <ai-think>\nx\n</ai-think>', [text('    <ai-think>\nx\n</ai-think>')]],
    ['a tag name must end at a blank, ">" or the line end', '<ai-thinking>\nx', [text('<ai-thinking>\nx')]],
    ['unknown tags are text', '<div>\nx\n</div>', [text('<div>\nx\n</div>')]],
    ['a block inside a backtick fence is skipped', '```\n<ai-think>\nx\n</ai-think>\n```\nafter', [text('```\n<ai-think>\nx\n</ai-think>\n```\nafter')]],
    ['a tilde fence closes only with as many tildes', '~~~~\n~~~\n<ai-think>\n~~~~\n<ai-think>\ny\n</ai-think>', [text('~~~~\n~~~\n<ai-think>\n~~~~\n'), block('ai-think', 'y')]],
    ['a fence closer with text after it does not close', '```\n``` x\n<ai-think>\n```\n<ai-think>\nz\n</ai-think>', [text('```\n``` x\n<ai-think>\n```\n'), block('ai-think', 'z')]],
    ['a quoted ">" does not end the opening tag', '<boltArtifact title="a > b" id=\'x\'>\nbody\n</boltArtifact>', [block('boltArtifact', 'body', true, { title: 'a > b', id: 'x' })]],
    ['attribute values are entity-decoded', '<boltArtifact title="Tom &amp; Jerry &#x3C;3 &#60;4 &quot;q&quot;">\n</boltArtifact>', [block('boltArtifact', '', true, { title: 'Tom & Jerry <3 <4 "q"' })]],
    ['an opening tag without ">" stops the scan', 'a\n<boltArtifact title="x"\nmore', [text('a\n'), block('boltArtifact', '', false, { title: 'x' })]],
    ['an incomplete block runs to the end', 'a\n<ai-think>\nstill thinking', [text('a\n'), block('ai-think', 'still thinking', false)]],
    ['a closing tag still streaming ends the content before it', '<ai-think>\nidea\n</ai-thi', [block('ai-think', 'idea', false)]],
    ['a closing tag inside a JSON string of a tool block is not the end', '<ai-tool-call>\n{"text":"</ai-tool-call>"}\n</ai-tool-call>', [block('ai-tool-call', '{"text":"</ai-tool-call>"}')]],
    ['escaped quotes keep the string open', '<ai-tool-call>\n{"t":"a\\"</ai-tool-call>"}\n</ai-tool-call>', [block('ai-tool-call', '{"t":"a\\"</ai-tool-call>"}')]],
    ['in a non-JSON tool block the first closing tag ends it', '<ai-tool-result>\nok "</ai-tool-result>" x', [block('ai-tool-result', 'ok "'), text('" x')]],
    ['a tool block stops at a line opening another known tag', '<ai-tool-call>\n{"a":1\n<ai-think>\nx\n</ai-think>', [block('ai-tool-call', '{"a":1', false), block('ai-think', 'x')]],
    ['a think block does not stop at another tag line', '<ai-think>\n<ai-canvas>\n</ai-think>', [block('ai-think', '<ai-canvas>')]],
    ['two blocks in a row', '<ai-think>\n1\n</ai-think>\n<ai-think>\n2\n</ai-think>', [block('ai-think', '1'), text('\n'), block('ai-think', '2')]],
  ]
  it.each(cases)('%s', (_name, input, expected) => {
    expect(scanBlocks(input)).toEqual(expected)
  })

  it('each streamed prefix of a reply scans without a closing-tag fragment in the text', () => {
    const reply = 'Intro\n<ai-think>\nidea\n</ai-think>\nOutro'
    for (let length = 0; length <= reply.length; length += 1) {
      const segments = scanBlocks(reply.slice(0, length))
      for (const segment of segments) {
        if (segment.kind === 'text') expect(segment.text).not.toMatch(/<\/ai-t/)
      }
    }
  })

  it('completeBlocks gives only closed blocks of one tag', () => {
    const reply = '<ai-tool-call>\n{"a":1}\n</ai-tool-call>\n<ai-tool-call>\n{"b":'
    expect(completeBlocks(reply, 'ai-tool-call').map((b) => b.content)).toEqual(['{"a":1}'])
  })
})

describe('decodeEntities', () => {
  it.each([
    ['&lt;b&gt;', '<b>'],
    ['&#65;&#x42;', 'AB'],
    ['&unknown; &#xD800;', '&unknown; &#xD800;'],
    ['&amp;lt;', '&lt;'],
  ])('%s → %s', (input, expected) => {
    expect(decodeEntities(input)).toBe(expected)
  })
})
