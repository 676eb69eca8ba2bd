import { render } from 'preact';
import 'pretendard/dist/web/variable/pretendardvariable-dynamic-subset.css';

render(<div>Nuvani</div>, document.getElementById('root')!);
