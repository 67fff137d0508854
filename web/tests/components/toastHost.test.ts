// @vitest-environment jsdom
// Where the notices appear: in the open view's lane, floating at the top without one or while a
// modal is open, at the bottom while a panel covers the lane.
import { afterEach, describe, expect, it } from 'vitest'
import { h, ref } from 'vue'
import QvxModal from '../../src/components/QvxModal.vue'
import ToastHost from '../../src/components/ToastHost.vue'
import { releaseToastLane, setToastLane, setToastsAtBottom, showToast, toasts, dismissAllToasts } from '../../src/components/toast'
import { flush, mountApp, useMountedApp } from '../support/mountedApp'

useMountedApp()
afterEach(() => {
  dismissAllToasts()
  setToastsAtBottom(false)
})

function place(): 'lane' | 'top' | 'bottom' | 'none' {
  const toast = document.querySelector('[data-testid="toast"]')
  if (!toast) return 'none'
  if (toast.closest('[data-testid="lane"]')) return 'lane'
  return toast.closest('.qvx-toasts')?.classList.contains('is-bottom') ? 'bottom' : 'top'
}

describe('ToastHost', () => {
  const cases = [
    { name: 'no lane', lane: false, modal: false, bottom: false, where: 'top' },
    { name: 'a lane', lane: true, modal: false, bottom: false, where: 'lane' },
    { name: 'a lane under an open modal', lane: true, modal: true, bottom: false, where: 'top' },
    { name: 'a lane under a panel', lane: true, modal: false, bottom: true, where: 'bottom' },
  ] as const
  it.each(cases)('$name: the notice shows $where', async ({ lane, modal, bottom, where }) => {
    const laneElement = ref<HTMLElement | null>(null)
    mountApp({
      render: () => [
        h('div', { 'data-testid': 'lane', ref: laneElement }),
        modal ? h(QvxModal, null, () => h('p', 'dialog')) : null,
        h(ToastHost),
      ],
    })
    await flush(1)
    if (lane) setToastLane(laneElement.value!)
    setToastsAtBottom(bottom)
    showToast('已复制', 'success', 0)
    await flush(2)
    expect(place()).toBe(where)
    expect(document.querySelector('[data-testid="toast"] .qvx-toast-text')?.textContent).toBe('已复制')
    releaseToastLane(laneElement.value)
  })

  it('takes the notices out of the lane when the lane goes, and back in when a modal closes', async () => {
    const laneElement = ref<HTMLElement | null>(null)
    const modal = ref(true)
    const laneShown = ref(true)
    mountApp({
      render: () => [
        laneShown.value ? h('div', { 'data-testid': 'lane', ref: laneElement }) : null,
        modal.value ? h(QvxModal, null, () => h('p', 'dialog')) : null,
        h(ToastHost),
      ],
    })
    await flush(1)
    const held = laneElement.value!
    setToastLane(held)
    showToast('验证码已发送', 'success', 0)
    await flush(2)
    expect(place()).toBe('top')
    modal.value = false
    await flush(2)
    expect(place()).toBe('lane')
    // Another element releasing the lane changes nothing.
    releaseToastLane(document.createElement('div'))
    await flush(2)
    expect(place()).toBe('lane')
    releaseToastLane(held)
    laneShown.value = false
    await flush(2)
    expect(place()).toBe('top')
    expect(document.querySelectorAll('[data-testid="toast"]')).toHaveLength(1)
  })
})
