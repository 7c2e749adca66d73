// The report page's script: reads the page's data (the JSON in #page-data)
// and builds the figures, the table of every plug-in with its sorting and
// filters, and the list of failures. Every text of the data reaches the page
// as a text node or as an attribute value set through the DOM, never as
// markup.
'use strict';
(function () {
    const data = JSON.parse(document.getElementById('page-data').textContent);
    const collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});
    const svgNamespace = 'http://www.w3.org/2000/svg';
    const none = '(none)';

    function element(tag, text, className) {
        const made = document.createElement(tag);
        if (text !== undefined)
            made.textContent = text;
        if (className)
            made.className = className;
        return made;
    }

    function svgElement(tag, attributes, text) {
        const made = document.createElementNS(svgNamespace, tag);
        for (const [name, value] of Object.entries(attributes))
            made.setAttribute(name, String(value));
        if (text !== undefined)
            made.textContent = text;
        return made;
    }

    // The values of a column with the rows that hold each, most rows first.
    function groups(key) {
        const found = new Map();
        for (const row of data.rows) {
            const value = row.values[key];
            if (!found.has(value))
                found.set(value, []);
            found.get(value).push(row);
        }
        return [...found.entries()].sort((a, b) => b[1].length - a[1].length || collator.compare(a[0], b[0]));
    }

    // A bar's colour says whether the rows it counts failed: all, none or some.
    function failureClass(rows) {
        const failed = rows.filter((row) => row.failure).length;
        return failed === rows.length ? 'failure' : failed === 0 ? 'fine' : 'mixed';
    }

    function figure(title, count, detail) {
        const card = element('div', undefined, 'figure');
        card.append(element('div', String(count), 'count'), element('div', title, 'title'));
        if (detail)
            card.append(element('div', detail, 'detail'));
        return card;
    }

    // A bar chart of the table's rows by the values of one column.
    function chart(column) {
        const bars = groups(column.key);
        const most = Math.max(1, ...bars.map(([, rows]) => rows.length));
        const labelWidth = 140, barWidth = 160, height = 22;
        const card = element('div', undefined, 'figure chart');
        card.append(element('div', 'By ' + column.title.toLowerCase(), 'title'));
        const svg = svgElement('svg', {
            width: labelWidth + barWidth + 40, height: bars.length * height, role: 'img',
            'aria-label': 'Rows by ' + column.title.toLowerCase(),
        });
        bars.forEach(([value, rows], at) => {
            const y = at * height;
            svg.append(svgElement('text', {x: labelWidth - 6, y: y + 15, 'text-anchor': 'end'}, value || none));
            const width = Math.max(2, Math.round(barWidth * rows.length / most));
            svg.append(svgElement('rect', {x: labelWidth, y: y + 3, width: width, height: height - 6,
                                           class: 'bar ' + failureClass(rows)}));
            svg.append(svgElement('text', {x: labelWidth + width + 6, y: y + 15}, String(rows.length)));
        });
        card.append(svg);
        return card;
    }

    function drawFigures() {
        const outcomes = Object.entries(data.moduleOutcomes)
            .sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]))
            .map(([outcome, count]) => count + ' ' + outcome).join(', ');
        const plugins = data.rows.filter((row) => row.plugin);
        const failures = data.failures.length;
        document.getElementById('figures').append(
            figure('modules', data.modules, outcomes),
            figure('plug-ins', plugins.length),
            figure('failures', failures),
            ...data.columns.filter((column) => column.chart).map(chart));
    }

    // The table: sorted by one column at a time, either way, and filtered
    // by every column that has a filter.
    const table = document.getElementById('plugin-table');
    const body = table.tBodies[0];
    const sorting = {key: null, direction: 1};
    const filters = new Map();  // column key: {test(value)}

    function matches(row) {
        for (const [key, filter] of filters)
            if (!filter.test(row.values[key]))
                return false;
        return true;
    }

    function rowElement(row) {
        const line = element('tr', undefined, row.plugin ? '' : 'module');
        for (const column of data.columns) {
            const value = row.values[column.key];
            const cell = element('td', value, column.key);
            if (column.key === 'outcome')
                cell.classList.add(row.failure ? 'failure' : 'fine');
            if (column.key === 'file')
                cell.title = row.path;
            line.append(cell);
        }
        return line;
    }

    function drawRows() {
        const shown = data.rows.map((row, index) => ({row, index})).filter(({row}) => matches(row));
        if (sorting.key !== null) {
            const key = sorting.key;
            shown.sort((a, b) => sorting.direction * collator.compare(a.row.values[key], b.row.values[key]) ||
                                 a.index - b.index);
        }
        body.replaceChildren(...shown.map(({row}) => rowElement(row)));
        document.getElementById('shown').textContent = shown.length + ' of ' + data.rows.length + ' shown';
    }

    function sortBy(key) {
        sorting.direction = sorting.key === key ? -sorting.direction : 1;
        sorting.key = key;
        for (const heading of table.tHead.rows[0].cells) {
            heading.setAttribute('aria-sort', heading.dataset.key !== key ? 'none'
                                              : sorting.direction > 0 ? 'ascending' : 'descending');
        }
        drawRows();
    }

    function drawHeadings() {
        const line = element('tr');
        for (const column of data.columns) {
            const heading = element('th');
            heading.dataset.key = column.key;
            heading.setAttribute('aria-sort', 'none');
            const button = element('button', column.title);
            button.type = 'button';
            button.addEventListener('click', () => sortBy(column.key));
            heading.append(button);
            line.append(heading);
        }
        table.tHead.append(line);
    }

    // A text filter keeps the rows whose value holds the text, ignoring
    // letter case; a choice keeps the rows of one value.
    function filterControl(column) {
        const label = element('label', column.title + ' ');
        let control;
        if (column.filter === 'text') {
            control = element('input');
            control.type = 'search';
            control.addEventListener('input', () => {
                const text = control.value.toLocaleLowerCase();
                if (text)
                    filters.set(column.key, {test: (value) => value.toLocaleLowerCase().includes(text)});
                else
                    filters.delete(column.key);
                drawRows();
            });
        } else {
            control = element('select');
            const values = [...new Set(data.rows.map((row) => row.values[column.key]))].sort(collator.compare);
            control.append(element('option', 'all'));
            control.options[0].value = '';
            values.forEach((value, at) => {
                const option = element('option', value || none);
                option.value = String(at);
                control.append(option);
            });
            control.addEventListener('change', () => {
                if (control.value === '') {
                    filters.delete(column.key);
                } else {
                    const chosen = values[Number(control.value)];
                    filters.set(column.key, {test: (value) => value === chosen});
                }
                drawRows();
            });
        }
        control.id = 'filter-' + column.key;
        label.append(control);
        return label;
    }

    function drawFailures() {
        const list = document.getElementById('failure-list');
        if (data.failures.length === 0) {
            list.append(element('li', 'None.', 'none'));
            return;
        }
        for (const failure of data.failures) {
            const item = element('li');
            const what = element('p', undefined, 'what');
            what.append(element('span', failure.outcome, 'outcome failure'), ' ',
                        element('span', failure.module, 'path'));
            if (failure.plugin)
                what.append(' ', element('span', failure.plugin, 'plugin'));
            item.append(what, element('p', failure.message, 'message'));
            if (failure.details.length) {
                const details = element('dl');
                for (const [label, text] of failure.details)
                    details.append(element('dt', label), element('dd', text));
                item.append(details);
            }
            list.append(item);
        }
    }

    drawFigures();
    drawHeadings();
    document.getElementById('filters').append(
        ...data.columns.filter((column) => column.filter !== 'none').map(filterControl));
    drawRows();
    drawFailures();
})();
