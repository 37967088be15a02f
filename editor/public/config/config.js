window.g = {baseURL:'http://localhost'}
