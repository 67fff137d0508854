// Notices of one panel: taken down with it, leaving the others.
import { afterEach, describe, expect, it } from 'vitest'
import { dismissAllToasts, scopedToasts, showToast, toasts } from '../../src/components/toast'

afterEach(() => dismissAllToasts())

describe('scopedToasts', () => {
  it('dismiss() takes down the scope\'s notices still shown, and no other', () => {
    const panel = scopedToasts()
    showToast('其他页面的提示')
    panel.success('项目启动成功 您可以正常使用开发环境啦!')
    panel.info('文件已同步')
    expect(toasts.map((toast) => toast.text)).toEqual(['其他页面的提示', '项目启动成功 您可以正常使用开发环境啦!', '文件已同步'])
    panel.dismiss()
    expect(toasts.map((toast) => toast.text)).toEqual(['其他页面的提示'])
    // A later notice of the scope is its own again.
    panel.error('保存失败')
    panel.dismiss()
    expect(toasts.map((toast) => toast.text)).toEqual(['其他页面的提示'])
  })
})
