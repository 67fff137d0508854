// The installed skills ("workspace-skills"): the list, the SKILL.md texts and entry paths by
// package id, and the host copies still to remove. Kept in local storage under four keys and
// saved whole after every change.
import { defineStore } from 'pinia'
import { reactive } from 'vue'
import { isPlainObject } from '../mcpConfig'

export const kSkillsKey = 'app_skills'
export const kInstructionsKey = 'app_skill_instructions'
export const kEntriesKey = 'app_skill_entries'
export const kPendingRemovalsKey = 'app_skill_pending_removals'
/** The browser database of an earlier package cache, deleted when the store is created. */
export const kObsoletePackageDatabase = 'app-skill-packages'

/** A server a skill brings with it, as the hosted service lists it. */
export interface SkillServer {
  id?: string | number
  type?: string
  command?: string
  url?: string
  title?: string
  [key: string]: unknown
}

export interface SkillRecord {
  id?: string
  title?: string
  desc?: string
  /** The hosted service's file id of the package. */
  zip_fid?: string
  /** The package's address, relative to the hosted service's address or absolute. */
  zip_furl?: string
  mcps?: SkillServer[]
  mcp_ids?: Array<string | number>
  updated_at?: string | number
  category_id?: unknown
  icon_id?: unknown
  is_public?: unknown
  [key: string]: unknown
}

export interface SkillState {
  list: SkillRecord[]
  instructions: Record<string, string>
  entries: Record<string, string>
  pendingRemovals: string[]
}

export interface SkillStore extends SkillState {
  save(): void
}

export interface KeyValueStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

function pageStorage(): KeyValueStorage | undefined {
  try {
    return globalThis.localStorage ?? undefined
  } catch {
    return undefined
  }
}

function readJson(storage: KeyValueStorage | undefined, key: string): unknown {
  try {
    const text = storage?.getItem(key)
    return text == null ? undefined : JSON.parse(text)
  } catch {
    return undefined
  }
}

function textMap(value: unknown): Record<string, string> {
  const map: Record<string, string> = {}
  if (!isPlainObject(value)) return map
  for (const [key, text] of Object.entries(value)) if (typeof text === 'string') map[key] = text
  return map
}

/** The state stored under the four keys; anything unreadable reads as empty. */
export function loadSkillState(storage: KeyValueStorage | undefined = pageStorage()): SkillState {
  const skills = readJson(storage, kSkillsKey)
  const list = isPlainObject(skills) && Array.isArray(skills.list) ? (skills.list.filter(isPlainObject) as SkillRecord[]) : []
  const pending = readJson(storage, kPendingRemovalsKey)
  return {
    list,
    instructions: textMap(readJson(storage, kInstructionsKey)),
    entries: textMap(readJson(storage, kEntriesKey)),
    pendingRemovals: Array.isArray(pending) ? pending.filter((id): id is string => typeof id === 'string') : [],
  }
}

/**
 * Applies the save rules to `state` in place: texts and entries of a package no listed skill
 * has are dropped; pendingRemovals loses duplicates and every id still listed.
 */
export function pruneSkillState(state: SkillState): void {
  const packages = new Set(state.list.map((skill) => skill.zip_fid).filter((fid): fid is string => typeof fid === 'string'))
  for (const map of [state.instructions, state.entries]) {
    for (const fid of Object.keys(map)) if (!packages.has(fid)) delete map[fid]
  }
  const listed = new Set(state.list.map((skill) => skill.id).filter((id) => id !== undefined))
  const kept = [...new Set(state.pendingRemovals)].filter((id) => !listed.has(id))
  state.pendingRemovals.splice(0, state.pendingRemovals.length, ...kept)
}

/** Prunes `state` and writes it; an empty map or list removes its key. */
export function saveSkillState(state: SkillState, storage: KeyValueStorage | undefined = pageStorage()): void {
  pruneSkillState(state)
  if (!storage) return
  const write = (key: string, value: unknown, empty: boolean) => {
    if (empty) storage.removeItem(key)
    else storage.setItem(key, JSON.stringify(value))
  }
  write(kSkillsKey, { list: state.list }, state.list.length === 0)
  write(kInstructionsKey, state.instructions, Object.keys(state.instructions).length === 0)
  write(kEntriesKey, state.entries, Object.keys(state.entries).length === 0)
  write(kPendingRemovalsKey, state.pendingRemovals, state.pendingRemovals.length === 0)
}

interface DatabaseFactory {
  deleteDatabase(name: string): { onerror: ((event: unknown) => void) | null; error?: unknown }
}

/** Deletes the obsolete package database; a failure is only logged. */
export function deleteObsoletePackageDatabase(factory: DatabaseFactory | undefined = (globalThis as { indexedDB?: DatabaseFactory }).indexedDB): void {
  if (!factory) return
  try {
    const request = factory.deleteDatabase(kObsoletePackageDatabase)
    request.onerror = () => console.warn('deleting the old skill package database failed', request.error)
  } catch (error) {
    console.warn('deleting the old skill package database failed', error)
  }
}

/** A reactive store over `storage`, read once when created. */
export function createSkillStore(storage: KeyValueStorage | undefined = pageStorage()): SkillStore {
  const state = reactive(loadSkillState(storage)) as SkillState
  const store = state as SkillStore
  store.save = () => saveSkillState(state, storage)
  return store
}

let pageStore: SkillStore | undefined

/**
 * The page's skill store: one per page load, created on first use (which also deletes the
 * obsolete package database). Needs no Pinia, so scripts, the relay and tests reach it too.
 */
export function pageSkillStore(): SkillStore {
  if (!pageStore) {
    deleteObsoletePackageDatabase()
    pageStore = createSkillStore()
  }
  return pageStore
}

/** The page store "workspace-skills" for components: the same state as pageSkillStore(). */
export const useSkillsStore = defineStore('workspace-skills', () => ({ state: pageSkillStore() }))
