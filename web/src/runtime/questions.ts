// The page-wide queue of the agent's questions to the user (request_user_input). The relay's
// panel shows the requests and fills their answers; `answerQuestions` settles one.
import { reactive, shallowReadonly } from 'vue'
import { kBadOption, kBadOptionCount, kBadQuestion, kBadQuestionCount } from './agentTexts'

export interface QuestionOption {
  label: string
  description?: string
}

export interface Question {
  id: string
  question: string
  options?: QuestionOption[]
}

export interface QuestionRequest {
  id: string
  sessionId: string
  questions: Question[]
  /** Question id → the user's text, filled by the panel. */
  answers: Record<string, string>
}

export interface QuestionAnswer {
  cancelled: boolean
  answers: Record<string, string>
}

const queued: QuestionRequest[] = reactive([])

/** The questions waiting for the user, oldest first; `askQuestions` and `answerQuestions` change the queue. */
export const questionRequests: readonly QuestionRequest[] = shallowReadonly(queued)

const settlers = new Map<string, (answer: QuestionAnswer) => void>()

const kReservedIds = new Set(['__proto__', 'constructor', 'prototype'])

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function filled(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== ''
}

/** The questions of a request_user_input call, checked; throws the first rule broken. */
export function checkQuestions(value: unknown): Question[] {
  if (!Array.isArray(value) || value.length < 1 || value.length > 3) throw new Error(kBadQuestionCount)
  const ids = new Set<string>()
  return value.map((entry: unknown) => {
    if (!isObject(entry) || !filled(entry.id) || kReservedIds.has(entry.id) || ids.has(entry.id) || !filled(entry.question)) {
      throw new Error(kBadQuestion)
    }
    ids.add(entry.id)
    const question: Question = { id: entry.id, question: entry.question }
    if (entry.options !== undefined) {
      if (!Array.isArray(entry.options) || entry.options.length < 2 || entry.options.length > 3) throw new Error(kBadOptionCount)
      const labels = new Set<string>()
      question.options = entry.options.map((option: unknown) => {
        if (!isObject(option) || !filled(option.label) || labels.has(option.label)) throw new Error(kBadOption)
        if (option.description !== undefined && typeof option.description !== 'string') throw new Error(kBadOption)
        labels.add(option.label)
        return option.description === undefined ? { label: option.label } : { label: option.label, description: option.description }
      })
    }
    return question
  })
}

function remove(id: string): void {
  settlers.delete(id)
  const index = queued.findIndex((request) => request.id === id)
  if (index >= 0) queued.splice(index, 1)
}

/**
 * Queues the questions and waits, without a time limit, for the user to submit or skip them.
 * An abort withdraws the request and fails with the signal's reason.
 */
export function askQuestions(sessionId: string, questions: Question[], signal?: AbortSignal, randomId = () => globalThis.crypto.randomUUID()): Promise<QuestionAnswer> {
  return new Promise<QuestionAnswer>((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason)
      return
    }
    const id = randomId()
    const onAbort = () => {
      remove(id)
      reject(signal!.reason)
    }
    signal?.addEventListener('abort', onAbort, { once: true })
    settlers.set(id, (answer) => {
      signal?.removeEventListener('abort', onAbort)
      remove(id)
      resolve(answer)
    })
    queued.push({ id, sessionId, questions, answers: {} })
  })
}

/**
 * Settles the request `id`: skipped with `cancel`; otherwise submitted, but only when every
 * question has a non-blank answer. Unknown ids and incomplete answers change nothing.
 */
export function answerQuestions(id: string, cancel = false): void {
  const settle = settlers.get(id)
  const request = queued.find((entry) => entry.id === id)
  if (!settle || !request) return
  if (cancel) {
    settle({ cancelled: true, answers: {} })
    return
  }
  const answers = request.answers
  if (!request.questions.every((question) => filled(answers[question.id]))) return
  settle({ cancelled: false, answers: { ...answers } })
}
