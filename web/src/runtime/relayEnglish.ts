// English entries of the relay's texts, keyed by the Chinese text.
import { registerEnglish } from '../i18n'
import * as texts from './relayTexts'

export const relayEnglish: Record<string, string> = {
  [texts.kMissingToken]: 'Tool notification is missing callback_token. Nothing was executed.',
  [texts.kNotAuthorized]: 'The local tool was not authorized or the approval expired. Nothing was executed.',
  [texts.kWorkspaceNotConnected]: 'Local workspace is not connected',
  [texts.kPermissionLabel]: 'Local tool permission',
  [texts.kAnswerNeeded]: 'Your answer is needed',
  [texts.kFromSession]: 'From chat: {title}',
  [texts.kOtherPending]: 'Other pending requests: {count}',
  [texts.kAutoDeny]: 'Automatically deny in {seconds}s',
  [texts.kAskExternal]: 'Allow this change to a file outside the project directory?',
  [texts.kAskLocal]: 'Allow this tool to run locally?',
  [texts.kTargetFile]: 'Target file: {path}',
  [texts.kDeny]: 'Deny',
  [texts.kAllowOnce]: 'Allow once',
  [texts.kAllowSession]: 'Allow this feature in this session',
  [texts.kAllowSourceSession]: 'Allow this feature in the source chat',
  [texts.kAnswerPlaceholder]: 'Choose an option or enter an answer',
  [texts.kSkip]: 'Skip',
  [texts.kSubmitAnswers]: 'Submit answers',
}

registerEnglish('runtime/relay', relayEnglish)
