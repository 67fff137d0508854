// Skills for the page's runs: one small skill, one of 1,300,000 bytes (three upload blocks),
// one whose package stalls halfway and one whose package is gone.
export default {
  skills: {
    list: [
      { id: 'sk-writer', title: 'Report writer', desc: 'Writes reports from notes', folder: 'report-writer' },
      { id: 'sk-large', title: 'Large skill', desc: 'A package of three blocks', size: 1_300_000 },
      { id: 'sk-stalled', title: 'Stalled skill', size: 200_000, stall: true },
      { id: 'sk-missing', title: 'Missing skill', missing: true },
    ],
  },
}
