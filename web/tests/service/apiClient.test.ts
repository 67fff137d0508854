import axios from 'axios'
import { afterEach, describe, expect, it } from 'vitest'
import { pluginAdapter } from '../../src/host/adapter'
import { createApiClient } from '../../src/host/setup'

describe('createApiClient', () => {
  const original = axios.defaults.adapter
  afterEach(() => {
    axios.defaults.adapter = original
  })

  it('the upload client keeps the XMLHttpRequest adapter even when the default is the plug-in', () => {
    axios.defaults.adapter = pluginAdapter
    expect(createApiClient({}, { uploads: true }).defaults.adapter).toBe('xhr')
  })
})
