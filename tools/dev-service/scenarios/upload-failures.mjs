// The next two uploads fail with the service's callback error; the third succeeds.
export default {
  uploads: { failures: 2 },
}
